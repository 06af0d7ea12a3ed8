#pragma once
// Structured logging: records with a level, a target (the module path written
// with "::"), a short message and named fields. Sinks receive every record the
// global filter admits.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qv_log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;
};

struct Record {
  Level level{Level::Info};
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

// Builds a field from anything fmt can print.
template <typename T>
Field field(std::string name, const T& value) {
  return Field{std::move(name), fmt::format("{}", value)};
}
// Floating-point fields are 64-bit values in the shortest form that reads
// back exactly, with a fractional part ("1.0", "-0.0"; the exponent form below
// 1e-4 and from 1e16 on: "1.5e-7", "1e16"; "NaN", "inf", "-inf"). A float is
// widened first, so 0.85f is written 0.8500000238418579.
Field field(std::string name, double value);
inline Field field(std::string name, float value) { return field(std::move(name), static_cast<double>(value)); }
// The text of a floating-point field.
std::string float_text(double value);
// Debug form of a text: quoted with escapes, as a log line shows `?value`.
Field debug_field(std::string name, std::string_view text);
// Quotes a text the way debug output does ("a\"b\n").
std::string debug_quote(std::string_view text);

// One directive of a filter: records whose target equals `target` or lies
// below it (`target::…`) are admitted at `level` and above. An empty target is
// the default directive. `off` is represented by std::nullopt.
struct Directive {
  std::string target;
  std::optional<Level> level;
};

class Filter {
 public:
  Filter();  // "info"
  // Parses a bare level or a comma-separated list of `target=level` and bare
  // levels. Returns nullopt when any directive is unparsable.
  static std::optional<Filter> parse(std::string_view spec);
  // The filter of QV_LOG: unset, empty or unparsable gives "info".
  static Filter from_env();
  bool enabled(Level level, std::string_view target) const;
  // The least verbose level that any directive admits (for a fast path).
  std::optional<Level> most_verbose() const;

 private:
  std::vector<Directive> directives_;  // longest target first
  std::optional<Level> default_level_;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Installs the global filter (applied before any sink sees a record).
void set_filter(Filter filter);
// Whether a record of this level and target would reach the sinks.
bool enabled(Level level, std::string_view target);

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
void clear_sinks();

// Sends the record to every sink when the filter admits it.
void emit(Record record);

inline void log(Level level, std::string_view target, std::string message, std::vector<Field> fields = {}) {
  if (!enabled(level, target)) return;
  emit(Record{level, std::string(target), std::move(message), std::move(fields)});
}
inline void trace(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  log(Level::Trace, target, std::move(message), std::move(fields));
}
inline void debug(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  log(Level::Debug, target, std::move(message), std::move(fields));
}
inline void info(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  log(Level::Info, target, std::move(message), std::move(fields));
}
inline void warn(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  log(Level::Warn, target, std::move(message), std::move(fields));
}
inline void error(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  log(Level::Error, target, std::move(message), std::move(fields));
}

// "message name=value name=value".
std::string format_message_with_fields(const Record& record);

// Human-readable lines on standard error; coloured unless `color` is false.
class ConsoleSink : public Sink {
 public:
  explicit ConsoleSink(bool color);
  // Colour off when NO_COLOR is set and not empty.
  static std::shared_ptr<ConsoleSink> from_env();
  void write(const Record& record) override;

 private:
  bool color_;
  std::mutex mutex_;
};

// Keeps every record it sees; for tests.
class CaptureSink : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  void clear();
  // Records with this message (and target, when given).
  std::vector<Record> find(std::string_view message, std::string_view target = {}) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Attaches a CaptureSink for the lifetime of the guard and lowers the filter
// to admit everything, restoring the previous filter afterwards.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view filter_spec = "trace");
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  Filter previous_;
};

Filter current_filter();

}  // namespace qv_log
