#include "json_value.hpp"

#include "do_zave/json.hpp"
#include "do_zave/utf8.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace qv_runtime::script_api {
namespace {

class Reader {
 public:
  Reader(std::string_view text, JsonRoom* room) : s_(text), room_(room) {}

  std::expected<JsonValue, std::string> run() {
    skip_ws();
    auto v = value();
    if (!v) return v;
    skip_ws();
    if (i_ < s_.size()) return std::unexpected(at(i_, "trailing characters"));
    return v;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  int remaining_depth_ = 128;
  JsonRoom* room_;
  std::uint64_t spent_[3] = {0, 0, 0};

  // Counts what the parse builds against the room; false once it is full.
  bool spend(int unit, std::uint64_t n) {
    if (!room_) return true;
    const std::uint64_t room[3] = {room_->string_bytes, room_->array_elements, room_->map_entries};
    spent_[unit] += n;
    if (spent_[unit] <= room[unit]) return true;
    room_->exceeded = unit;
    return false;
  }
  std::unexpected<std::string> full() const { return std::unexpected(std::string("size limit reached")); }

  // Columns count bytes; an error at a character points at it (1-based), an
  // error at the end points past the last character of the line.
  std::string position(std::size_t pos, bool eof) const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < pos && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    const std::size_t column = eof ? pos - line_start : pos - line_start + 1;
    return fmt::format("line {} column {}", line, column);
  }
  std::string at(std::size_t pos, std::string_view what) const {
    return fmt::format("{} at {}", what, position(pos, false));
  }
  std::string eof(std::string_view what) const { return fmt::format("{} at {}", what, position(s_.size(), true)); }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  std::expected<JsonValue, std::string> value() {
    if (i_ >= s_.size()) return std::unexpected(eof("EOF while parsing a value"));
    const char c = s_[i_];
    switch (c) {
      case 'n': return ident("null", JsonValue{});
      case 't': return ident("true", JsonValue{true});
      case 'f': return ident("false", JsonValue{false});
      case '"': {
        auto str = string();
        if (!str) return std::unexpected(std::move(str.error()));
        return JsonValue{std::move(*str)};
      }
      case '[': return array();
      case '{': return object();
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return std::unexpected(at(i_, "expected value"));
    }
  }

  std::expected<JsonValue, std::string> ident(std::string_view word, JsonValue v) {
    for (char w : word) {
      if (i_ >= s_.size()) return std::unexpected(eof("EOF while parsing a value"));
      if (s_[i_] != w) return std::unexpected(at(i_, "expected ident"));
      ++i_;
    }
    return v;
  }

  bool digit_at(std::size_t k) const { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; }

  std::expected<JsonValue, std::string> number() {
    const std::size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return std::unexpected(eof("EOF while parsing a value"));
    if (s_[i_] == '0') {
      ++i_;
      if (digit_at(i_)) return std::unexpected(at(i_, "invalid number"));
    } else if (digit_at(i_)) {
      while (digit_at(i_)) ++i_;
    } else {
      return std::unexpected(at(i_, "invalid number"));
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return std::unexpected(eof("EOF while parsing a value"));
      if (!digit_at(i_)) return std::unexpected(at(i_, "invalid number"));
      while (digit_at(i_)) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return std::unexpected(eof("EOF while parsing a value"));
      if (!digit_at(i_)) return std::unexpected(at(i_, "invalid number"));
      while (digit_at(i_)) ++i_;
    }
    const std::string_view lit = s_.substr(start, i_ - start);
    if (!is_float) {
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
      if (ec == std::errc() && p == lit.data() + lit.size()) return JsonValue{n};
      // Beyond the i64 range: the nearest double.
    }
    const std::string owned(lit);
    errno = 0;
    const double d = std::strtod(owned.c_str(), nullptr);
    if (std::isinf(d)) return std::unexpected(at(start, "number out of range"));
    return JsonValue{d};
  }

  static int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits after "\u"; i_ points at the first digit.
  std::expected<unsigned, std::string> hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return std::unexpected(eof("EOF while parsing a string"));
      const int h = hex_val(s_[i_]);
      if (h < 0) return std::unexpected(at(i_, "invalid escape"));
      v = (v << 4) | static_cast<unsigned>(h);
      ++i_;
    }
    return v;
  }

  static void put_utf8(std::string& out, char32_t cp) { do_zave::utf8_append(out, cp); }

  // i_ points at the opening quotation mark.
  std::expected<std::string, std::string> string() {
    ++i_;
    std::string out;
    while (true) {
      if (i_ >= s_.size()) return std::unexpected(eof("EOF while parsing a string"));
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        if (!spend(0, out.size())) return full();
        return out;
      }
      if (c < 0x20) return std::unexpected(at(i_, "control character (\\u0000-\\u001F) found while parsing a string"));
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return std::unexpected(eof("EOF while parsing a string"));
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return std::unexpected(std::move(hi.error()));
          char32_t cp = *hi;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(at(i_ - 1, "lone leading surrogate in hex escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              if (i_ >= s_.size()) return std::unexpected(eof("EOF while parsing a string"));
              return std::unexpected(at(i_, "unexpected end of hex escape"));
            }
            i_ += 2;
            auto lo = hex4();
            if (!lo) return std::unexpected(std::move(lo.error()));
            if (*lo < 0xDC00 || *lo > 0xDFFF)
              return std::unexpected(at(i_ - 1, "lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: return std::unexpected(at(i_ - 1, "invalid escape"));
      }
    }
  }

  bool enter() { return --remaining_depth_ > 0; }
  void leave() { ++remaining_depth_; }

  std::expected<JsonValue, std::string> array() {
    if (!enter()) return std::unexpected(at(i_, "recursion limit exceeded"));
    ++i_;
    JsonArray items;
    skip_ws();
    if (i_ >= s_.size()) return std::unexpected(eof("EOF while parsing a list"));
    if (s_[i_] == ']') {
      ++i_;
      leave();
      return JsonValue{std::move(items)};
    }
    while (true) {
      auto v = value();
      if (!v) return v;
      if (!spend(1, 1)) return full();
      items.push_back(std::move(*v));
      skip_ws();
      if (i_ >= s_.size()) return std::unexpected(eof("EOF while parsing a list"));
      if (s_[i_] == ']') {
        ++i_;
        break;
      }
      if (s_[i_] != ',') return std::unexpected(at(i_, "expected `,` or `]`"));
      ++i_;
      skip_ws();
      if (i_ >= s_.size()) return std::unexpected(eof("EOF while parsing a value"));
      if (s_[i_] == ']') return std::unexpected(at(i_, "trailing comma"));
    }
    leave();
    return JsonValue{std::move(items)};
  }

  std::expected<JsonValue, std::string> object() {
    if (!enter()) return std::unexpected(at(i_, "recursion limit exceeded"));
    ++i_;
    JsonObject members;
    skip_ws();
    if (i_ >= s_.size()) return std::unexpected(eof("EOF while parsing an object"));
    if (s_[i_] == '}') {
      ++i_;
      leave();
      return JsonValue{std::move(members)};
    }
    while (true) {
      if (i_ >= s_.size()) return std::unexpected(eof("EOF while parsing an object"));
      if (s_[i_] != '"') return std::unexpected(at(i_, "key must be a string"));
      auto key = string();
      if (!key) return std::unexpected(std::move(key.error()));
      skip_ws();
      if (i_ >= s_.size()) return std::unexpected(eof("EOF while parsing an object"));
      if (s_[i_] != ':') return std::unexpected(at(i_, "expected `:`"));
      ++i_;
      skip_ws();
      auto v = value();
      if (!v) return v;
      if (!members.insert_or_assign(std::move(*key), std::move(*v)).second) {
        // a repeated key replaces the value: no new member
      } else if (!spend(2, 1)) {
        return full();
      }
      skip_ws();
      if (i_ >= s_.size()) return std::unexpected(eof("EOF while parsing an object"));
      if (s_[i_] == '}') {
        ++i_;
        break;
      }
      if (s_[i_] != ',') return std::unexpected(at(i_, "expected `,` or `}`"));
      ++i_;
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '}') return std::unexpected(at(i_, "trailing comma"));
    }
    leave();
    return JsonValue{std::move(members)};
  }
};

void write_string(std::string& out, std::string_view s) { do_zave::json_append_string(out, s); }

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void write_value(std::string& out, const JsonValue& v, bool pretty, int level) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += std::isfinite(x) ? format_json_double(x) : std::string("null");
        } else if constexpr (std::is_same_v<T, std::string>) {
          write_string(out, x);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          out += '[';
          bool first = true;
          for (const auto& e : x) {
            if (!first) out += ',';
            first = false;
            if (pretty) {
              out += '\n';
              indent(out, level + 1);
            }
            write_value(out, e, pretty, level + 1);
          }
          if (pretty && !x.empty()) {
            out += '\n';
            indent(out, level);
          }
          out += ']';
        } else {
          out += '{';
          bool first = true;
          for (const auto& [k, e] : x) {
            if (!first) out += ',';
            first = false;
            if (pretty) {
              out += '\n';
              indent(out, level + 1);
            }
            write_string(out, k);
            out += pretty ? ": " : ":";
            write_value(out, e, pretty, level + 1);
          }
          if (pretty && !x.empty()) {
            out += '\n';
            indent(out, level);
          }
          out += '}';
        }
      },
      v.v);
}

}  // namespace

std::expected<JsonValue, std::string> parse_json_text(std::string_view text, JsonRoom* room) {
  return Reader(text, room).run();
}

std::string write_json_text(const JsonValue& value, bool pretty) {
  std::string out;
  write_value(out, value, pretty, 0);
  return out;
}

std::string format_json_double(double d) {
  // Shortest digits from the scientific form "d.ddde±x", then laid out with a
  // plain decimal point between 1e-5 and 1e16 and an exponent elsewhere.
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "null";
  std::string_view sci(buf, static_cast<std::size_t>(p - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  const int k = kk - length;
  if (digits == "0") return out + "0.0";
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

}  // namespace qv_runtime::script_api
