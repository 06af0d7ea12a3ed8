#include "float_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace do_zave::detail {
namespace {

// Shortest round-trip decimal digits and exponent: value = 0.d1d2... * 10^point.
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;  // position of the decimal point relative to the digits
};

template <typename F>
Decimal decompose(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  Decimal d;
  if (!sci.empty() && sci[0] == '-') {
    d.negative = true;
    sci.erase(0, 1);
  }
  auto e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // Trailing zeros carry no information ("1e+20" has digits "1").
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exp + 1;
  return d;
}

std::string plain(const Decimal& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  const auto n = static_cast<int>(d.digits.size());
  if (d.digits == "0") {
    out += "0";
  } else if (d.point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-d.point), '0') + d.digits;
  } else if (d.point >= n) {
    out += d.digits + std::string(static_cast<std::size_t>(d.point - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point)) + "." +
           d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

// The layout rules of the common shortest-float printers: plain notation for
// moderate magnitudes, otherwise d.ddde±x.
std::string compact(const Decimal& d, int max_int_digits, int min_point) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.point;
  if (d.digits == "0") {
    out += "0.0";
  } else if (n <= kk && kk <= max_int_digits) {
    out += d.digits + std::string(static_cast<std::size_t>(kk - n), '0') + ".0";
  } else if (0 < kk && kk <= max_int_digits) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk)) + "." + d.digits.substr(static_cast<std::size_t>(kk));
  } else if (min_point < kk && kk <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + d.digits;
  } else {
    // Appended piece by piece: GCC 12 misreads `"." + std::string&&` as an
    // overlapping copy (-Wrestrict).
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string json_f32_text(float v) { return compact(decompose(v), 13, -6); }
std::string json_f64_text(double v) { return compact(decompose(v), 16, -5); }

std::string f64_plain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return plain(decompose(v));
}

std::string toml_f64_text(double v) {
  if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = plain(decompose(v));
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string f64_with_point(double v) {
  std::string s = f64_plain(v);
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

float narrow_to_f32(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isfinite(v) && std::fabs(v) > kMax) {
    // Halfway between FLT_MAX and 2^128 rounds to infinity (ties to even).
    constexpr double kHalfway = 0x1.ffffffp127;
    float mag = std::fabs(v) >= kHalfway ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    return v < 0 ? -mag : mag;
  }
  return static_cast<float>(v);
}

}  // namespace do_zave::detail
