#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "qv_log/log.hpp"

namespace qv_log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A level word; "off" parses as nullopt inside the outer optional.
std::optional<std::optional<Level>> parse_level(std::string_view word) {
  struct Named {
    std::string_view word;
    std::optional<Level> level;
  };
  static constexpr Named kWords[] = {{"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
                                     {"warn", Level::Warn},   {"error", Level::Error}, {"off", std::nullopt}};
  std::string lower;
  for (char c : word) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (const Named& n : kWords) {
    if (lower == n.word) return n.level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  }
  return true;
}

// `target` matches `prefix` when it is the prefix itself or a module below it.
bool target_matches(std::string_view target, std::string_view prefix) {
  if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
  if (target.size() == prefix.size()) return true;
  return target.substr(prefix.size()).starts_with("::");
}

}  // namespace

Filter::Filter() : default_level_(Level::Info) {}

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  f.default_level_ = std::nullopt;
  bool any = false;
  std::size_t pos = 0;
  while (pos <= spec.size()) {
    std::size_t comma = spec.find(',', pos);
    if (comma == std::string_view::npos) comma = spec.size();
    std::string_view part = trim(spec.substr(pos, comma - pos));
    pos = comma + 1;
    if (part.empty()) {
      if (comma == spec.size()) break;
      continue;
    }
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        f.default_level_ = *lvl;

      } else if (valid_target(part)) {
        // A bare target admits everything below it.
        f.directives_.push_back(Directive{std::string(part), Level::Trace});
      } else {
        return std::nullopt;
      }
    } else {
      std::string_view target = trim(part.substr(0, eq));
      auto lvl = parse_level(trim(part.substr(eq + 1)));
      if (!lvl || !valid_target(target)) return std::nullopt;
      f.directives_.push_back(Directive{std::string(target), *lvl});
    }
    any = true;
    if (comma == spec.size()) break;
  }
  if (!any) return std::nullopt;
  // Only target directives: every other target stays silent.

  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::from_env() {
  const char* env = std::getenv("QV_LOG");
  if (env == nullptr || *env == '\0') return Filter();
  if (auto f = parse(env)) return *f;
  return Filter();
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (target_matches(target, d.target)) return d.level && level >= *d.level;
  }
  return default_level_ && level >= *default_level_;
}

std::optional<Level> Filter::most_verbose() const {
  std::optional<Level> best = default_level_;
  for (const auto& d : directives_) {
    if (d.level && (!best || *d.level < *best)) best = d.level;
  }
  return best;
}

}  // namespace qv_log
