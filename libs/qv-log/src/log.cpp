#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <shared_mutex>

#include "qv_log/log.hpp"

namespace qv_log {
namespace {

struct Registry {
  std::shared_mutex mutex;
  Filter filter;
  std::vector<std::shared_ptr<Sink>> sinks;
  // Fast path: the most verbose level any directive admits; 5 = nothing.
  std::atomic<int> floor{static_cast<int>(Level::Info)};
};

Registry& registry() {
  static Registry r;
  return r;
}

void update_floor(Registry& r) {
  auto lvl = r.filter.most_verbose();
  r.floor.store(lvl ? static_cast<int>(*lvl) : 5, std::memory_order_relaxed);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const double magnitude = std::fabs(value);
  if (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    // "1.5e-07" -> "1.5e-7", "1e+16" -> "1e16"
    std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    auto e = text.find('e');
    std::string out(text.substr(0, e + 1));
    std::string_view exponent = text.substr(e + 1);
    if (exponent.front() == '-') out.push_back('-');
    if (exponent.front() == '-' || exponent.front() == '+') exponent.remove_prefix(1);
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    out += exponent;
    return out;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

Field field(std::string name, double value) { return Field{std::move(name), float_text(value)}; }

Field debug_field(std::string name, std::string_view text) { return Field{std::move(name), debug_quote(text)}; }

void set_filter(Filter filter) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.filter = std::move(filter);
  update_floor(r);
}

Filter current_filter() {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  return r.filter;
}

bool enabled(Level level, std::string_view target) {
  auto& r = registry();
  if (static_cast<int>(level) < r.floor.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(r.mutex);
  return r.filter.enabled(level, target);
}

void add_sink(std::shared_ptr<Sink> sink) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  std::erase(r.sinks, sink);
}

void clear_sinks() {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.sinks.clear();
}

void emit(Record record) {
  auto& r = registry();
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::shared_lock lock(r.mutex);
    if (!r.filter.enabled(record.level, record.target)) return;
    sinks = r.sinks;
  }
  // Sinks run unlocked so that a sink may itself log or change the sink list.
  for (const auto& s : sinks) s->write(record);
}

std::string format_message_with_fields(const Record& record) {
  std::string out = record.message;
  for (const auto& f : record.fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  return out;
}

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

std::vector<Record> CaptureSink::find(std::string_view message, std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (r.message == message && (target.empty() || r.target == target)) out.push_back(r);
  }
  return out;
}

ScopedCapture::ScopedCapture(std::string_view filter_spec)
    : sink_(std::make_shared<CaptureSink>()), previous_(current_filter()) {
  set_filter(Filter::parse(filter_spec).value_or(Filter()));
  add_sink(sink_);
}

ScopedCapture::~ScopedCapture() {
  remove_sink(sink_);
  set_filter(previous_);
}

}  // namespace qv_log
