#pragma once
// CSV as the script API reads and writes it: one Unicode character as the
// delimiter, quotation marks for quoting, no header or type handling.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv_runtime::script_api {

using CsvRow = std::vector<std::string>;
using CsvTable = std::vector<CsvRow>;

// The first character of `text`, or ',' for an empty text.
char32_t csv_delimiter_from(std::string_view text);

// Splits valid UTF-8 text into rows. Never fails: an unclosed quotation runs
// to the end of the text, empty lines are dropped, LF, CRLF and a lone CR all
// end a record.
CsvTable parse_csv(std::string_view text, char32_t delimiter);
// The same rows one at a time, as they are parsed; `on_row` may take the
// row's cells and stops the parse by returning false (then false here).
bool for_each_csv_row(std::string_view text, char32_t delimiter, const std::function<bool(CsvRow&)>& on_row);

// Quotes the cell when it holds the delimiter, a quotation mark, LF or CR.
std::string quote_csv_field(std::string_view cell, std::string_view delimiter_utf8);

// Every line, the last one too, ends with a single LF.
std::string write_csv_text(const CsvTable& rows, char32_t delimiter);

std::string utf8_encode(char32_t cp);

}  // namespace qv_runtime::script_api
