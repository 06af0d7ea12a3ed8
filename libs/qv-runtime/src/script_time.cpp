// Local-time formatting for now_str. Our own formatter rather than strftime:
// strftime accepts any specifier silently and follows the process locale,
// while scripts need English names and a refusal for unknown specifiers.

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "script_system.hpp"

namespace qv_runtime::script_api {
namespace {

constexpr const char* kWeekShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kWeekLong[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMonthLong[] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};

enum class Pad { Zero, Space, None };

bool is_leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// ISO 8601 week-based year and week number.
void iso_week(const std::tm& tm, long& iso_year, int& week) {
  const long year = tm.tm_year + 1900L;
  const int wday_mon = (tm.tm_wday + 6) % 7;  // Monday = 0
  int w = (tm.tm_yday - wday_mon + 10) / 7;
  iso_year = year;
  if (w < 1) {
    iso_year = year - 1;
    const int prev_days = is_leap(iso_year) ? 366 : 365;
    const int yday = tm.tm_yday + prev_days;
    w = (yday - wday_mon + 10) / 7;
  } else {
    const int days = is_leap(year) ? 366 : 365;
    // The last days of December may belong to week 1 of the next year.
    if (w == 53 && (tm.tm_yday - wday_mon) > days - 4) {
      iso_year = year + 1;
      w = 1;
    } else if (w == 53) {
      const int jan1_next_wday_mon = (wday_mon + (days - tm.tm_yday)) % 7;
      if (jan1_next_wday_mon <= 3) {
        iso_year = year + 1;
        w = 1;
      }
    }
  }
  week = w;
}

std::string num(long v, int width, Pad pad) {
  switch (pad) {
    case Pad::Zero:
      return v < 0 ? fmt::format("-{:0{}}", -v, width > 0 ? width - 1 : 0) : fmt::format("{:0{}}", v, width);
    case Pad::Space: return fmt::format("{:>{}}", v, width);
    case Pad::None: return fmt::format("{}", v);
  }
  return fmt::format("{}", v);
}

std::string offset_text(long off, bool colon, bool seconds, bool hours_only) {
  const char sign = off < 0 ? '-' : '+';
  const long a = off < 0 ? -off : off;
  const long h = a / 3600, m = (a / 60) % 60, s = a % 60;
  if (hours_only) return fmt::format("{}{:02}", sign, h);
  if (seconds) return fmt::format("{}{:02}:{:02}:{:02}", sign, h, m, s);
  return colon ? fmt::format("{}{:02}:{:02}", sign, h, m) : fmt::format("{}{:02}{:02}", sign, h, m);
}

std::string frac_auto(std::uint32_t ns) {
  if (ns == 0) return {};
  if (ns % 1000000 == 0) return fmt::format(".{:03}", ns / 1000000);
  if (ns % 1000 == 0) return fmt::format(".{:06}", ns / 1000);
  return fmt::format(".{:09}", ns);
}

class Formatter {
 public:
  explicit Formatter(const LocalTime& t) : t_(t), tm_(t.tm) {}

  bool run(std::string_view f, std::string& out) {
    for (std::size_t i = 0; i < f.size();) {
      if (f[i] != '%') {
        out += f[i++];
        continue;
      }
      ++i;
      if (i >= f.size()) return false;  // a lone trailing '%'
      std::optional<Pad> pad;
      if (f[i] == '-' || f[i] == '_' || f[i] == '0') {
        pad = f[i] == '-' ? Pad::None : f[i] == '_' ? Pad::Space : Pad::Zero;
        ++i;
        if (i >= f.size()) return false;
      }
      if (!spec(f, i, pad, out)) return false;
    }
    return true;
  }

 private:
  const LocalTime& t_;
  const std::tm& tm_;

  bool numeric(long v, int width, Pad def, std::optional<Pad> pad, std::string& out) {
    out += num(v, width, pad.value_or(def));
    return true;
  }

  // A composite (non-numeric) item refuses a padding modifier.
  bool fixed(std::string_view text, std::optional<Pad> pad, std::string& out) {
    if (pad) return false;
    out += text;
    return true;
  }

  bool composite(std::string_view sub, std::optional<Pad> pad, std::string& out) {
    if (pad) return false;
    return run(sub, out);
  }

  bool spec(std::string_view f, std::size_t& i, std::optional<Pad> pad, std::string& out) {
    const long year = tm_.tm_year + 1900L;
    const int hour12 = tm_.tm_hour % 12 == 0 ? 12 : tm_.tm_hour % 12;
    const char c = f[i++];
    switch (c) {
      case 'Y': return numeric(year, 4, Pad::Zero, pad, out);
      case 'C': return numeric(year / 100, 2, Pad::Zero, pad, out);
      case 'y': return numeric(year % 100, 2, Pad::Zero, pad, out);
      case 'm': return numeric(tm_.tm_mon + 1, 2, Pad::Zero, pad, out);
      case 'b':
      case 'h': return fixed(kMonthShort[tm_.tm_mon], pad, out);
      case 'B': return fixed(kMonthLong[tm_.tm_mon], pad, out);
      case 'd': return numeric(tm_.tm_mday, 2, Pad::Zero, pad, out);
      case 'e': return numeric(tm_.tm_mday, 2, Pad::Space, pad, out);
      case 'a': return fixed(kWeekShort[tm_.tm_wday], pad, out);
      case 'A': return fixed(kWeekLong[tm_.tm_wday], pad, out);
      case 'w': return numeric(tm_.tm_wday, 1, Pad::Zero, pad, out);
      case 'u': return numeric(tm_.tm_wday == 0 ? 7 : tm_.tm_wday, 1, Pad::Zero, pad, out);
      case 'U': return numeric((tm_.tm_yday + 7 - tm_.tm_wday) / 7, 2, Pad::Zero, pad, out);
      case 'W': return numeric((tm_.tm_yday + 7 - (tm_.tm_wday + 6) % 7) / 7, 2, Pad::Zero, pad, out);
      case 'G':
      case 'g':
      case 'V': {
        long iy = 0;
        int wk = 0;
        iso_week(tm_, iy, wk);
        if (c == 'G') return numeric(iy, 4, Pad::Zero, pad, out);
        if (c == 'g') return numeric(iy % 100, 2, Pad::Zero, pad, out);
        return numeric(wk, 2, Pad::Zero, pad, out);
      }
      case 'j': return numeric(tm_.tm_yday + 1, 3, Pad::Zero, pad, out);
      case 'D':
      case 'x': return composite("%m/%d/%y", pad, out);
      case 'F': return composite("%Y-%m-%d", pad, out);
      case 'v': return composite("%e-%b-%Y", pad, out);
      case 'H': return numeric(tm_.tm_hour, 2, Pad::Zero, pad, out);
      case 'k': return numeric(tm_.tm_hour, 2, Pad::Space, pad, out);
      case 'I': return numeric(hour12, 2, Pad::Zero, pad, out);
      case 'l': return numeric(hour12, 2, Pad::Space, pad, out);
      case 'P': return fixed(tm_.tm_hour < 12 ? "am" : "pm", pad, out);
      case 'p': return fixed(tm_.tm_hour < 12 ? "AM" : "PM", pad, out);
      case 'M': return numeric(tm_.tm_min, 2, Pad::Zero, pad, out);
      case 'S': return numeric(tm_.tm_sec, 2, Pad::Zero, pad, out);
      case 'f': return numeric(t_.nanos, 9, Pad::Zero, pad, out);
      case 'R': return composite("%H:%M", pad, out);
      case 'T':
      case 'X': return composite("%H:%M:%S", pad, out);
      case 'r': return composite("%I:%M:%S %p", pad, out);
      case 'c': return composite("%a %b %e %H:%M:%S %Y", pad, out);
      case '+': return composite("%Y-%m-%dT%H:%M:%S%.f%:z", pad, out);
      case 's': return numeric(static_cast<long>(t_.epoch_seconds), 1, Pad::None, pad, out);
      case 'Z': return fixed(offset_text(t_.utc_offset_seconds, true, false, false), pad, out);
      case 'z': return fixed(offset_text(t_.utc_offset_seconds, false, false, false), pad, out);
      case 't': return fixed("\t", pad, out);
      case 'n': return fixed("\n", pad, out);
      case '%': return fixed("%", pad, out);
      case ':': {
        // %:z, %::z, %:::z
        std::size_t colons = 1;
        while (i < f.size() && f[i] == ':') {
          ++colons;
          ++i;
        }
        if (i >= f.size() || f[i] != 'z' || colons > 3) return false;
        ++i;
        return fixed(offset_text(t_.utc_offset_seconds, true, colons == 2, colons == 3), pad, out);
      }
      case '.': {
        // %.f, %.3f, %.6f, %.9f
        if (i < f.size() && f[i] == 'f') {
          ++i;
          return fixed(frac_auto(t_.nanos), pad, out);
        }
        if (i + 1 < f.size() && (f[i] == '3' || f[i] == '6' || f[i] == '9') && f[i + 1] == 'f') {
          const char d = f[i];
          i += 2;
          if (pad) return false;
          if (d == '3') out += fmt::format(".{:03}", t_.nanos / 1000000);
          if (d == '6') out += fmt::format(".{:06}", t_.nanos / 1000);
          if (d == '9') out += fmt::format(".{:09}", t_.nanos);
          return true;
        }
        return false;
      }
      case '3':
      case '6':
      case '9': {
        if (i >= f.size() || f[i] != 'f' || pad) return false;
        ++i;
        if (c == '3') out += fmt::format("{:03}", t_.nanos / 1000000);
        if (c == '6') out += fmt::format("{:06}", t_.nanos / 1000);
        if (c == '9') out += fmt::format("{:09}", t_.nanos);
        return true;
      }
      default: return false;
    }
  }
};

}  // namespace

LocalTime local_now() {
  using namespace std::chrono;
  const auto now = system_clock::now().time_since_epoch();
  LocalTime t;
  const auto secs = duration_cast<seconds>(now);
  t.epoch_seconds = secs.count();
  t.nanos = static_cast<std::uint32_t>(duration_cast<nanoseconds>(now - secs).count());
  const time_t tt = static_cast<time_t>(t.epoch_seconds);
  localtime_r(&tt, &t.tm);
  t.utc_offset_seconds = t.tm.tm_gmtoff;
  return t;
}

std::expected<std::string, std::monostate> format_local_time(const LocalTime& t, std::string_view format) {
  std::string out;
  Formatter f(t);
  if (!f.run(format, out)) return std::unexpected(std::monostate{});
  return out;
}

std::expected<std::string, std::string> now_string(std::string_view format) {
  auto r = format_local_time(local_now(), format);
  if (!r) return std::unexpected(fmt::format("now_str: ungültiges Datumsformat '{}'", format));
  return *r;
}

}  // namespace qv_runtime::script_api
