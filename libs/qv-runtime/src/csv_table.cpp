#include "csv_table.hpp"

#include "do_zave/utf8.hpp"

namespace qv_runtime::script_api {
namespace {

// Decodes one scalar starting at `i` (the text is valid UTF-8); returns its
// byte length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    cp = b0;
    return 1;
  }
  cp = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

}  // namespace

std::string utf8_encode(char32_t cp) { return do_zave::utf8_encode(cp); }

char32_t csv_delimiter_from(std::string_view text) {
  if (text.empty()) return U',';
  char32_t cp = 0;
  decode_at(text, 0, cp);
  return cp;
}

CsvTable parse_csv(std::string_view text, char32_t delimiter) {
  CsvTable rows;
  for_each_csv_row(text, delimiter, [&](CsvRow& row) {
    rows.push_back(std::move(row));
    return true;
  });
  return rows;
}

bool for_each_csv_row(std::string_view text, char32_t delimiter, const std::function<bool(CsvRow&)>& on_row) {
  CsvRow row;
  std::string field;
  bool in_quotes = false;
  bool seen = false;
  bool go_on = true;

  auto end_record = [&] {
    row.push_back(std::move(field));
    field.clear();
    // A line without any character at all is dropped.
    if (!(row.size() == 1 && row[0].empty() && !seen)) go_on = on_row(row);
    row.clear();
    seen = false;
  };

  std::size_t i = 0;
  while (go_on && i < text.size()) {
    char32_t c = 0;
    const std::size_t len = decode_at(text, i, c);
    if (in_quotes) {
      if (c == U'"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          i += 2;
          continue;
        }
        // Closing quote: what follows continues the same field.
        in_quotes = false;
        i += 1;
        continue;
      }
      field.append(text.substr(i, len));
      i += len;
      continue;
    }
    if (c == U'"') {
      in_quotes = true;
      seen = true;
    } else if (c == delimiter) {
      row.push_back(std::move(field));
      field.clear();
      seen = true;
    } else if (c == U'\n') {
      end_record();
    } else if (c == U'\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_record();
    } else {
      field.append(text.substr(i, len));
      seen = true;
    }
    i += len;
  }
  if (!go_on) return false;
  if (!field.empty() || !row.empty() || seen) {
    row.push_back(std::move(field));
    return on_row(row);
  }
  return true;
}

std::string quote_csv_field(std::string_view cell, std::string_view delimiter_utf8) {
  const bool needs = (!delimiter_utf8.empty() && cell.find(delimiter_utf8) != std::string_view::npos) ||
                     cell.find_first_of("\"\n\r") != std::string_view::npos;
  if (!needs) return std::string(cell);
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string write_csv_text(const CsvTable& rows, char32_t delimiter) {
  const std::string delim = utf8_encode(delimiter);
  std::string out;
  for (const auto& row : rows) {
    bool first = true;
    for (const auto& cell : row) {
      if (!first) out += delim;
      first = false;
      out += quote_csv_field(cell, delim);
    }
    out += '\n';
  }
  return out;
}

}  // namespace qv_runtime::script_api
