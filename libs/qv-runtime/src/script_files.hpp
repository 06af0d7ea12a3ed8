#pragma once
// File bodies of the script API. Every failure is the full text the script
// sees, e.g. "read_file a.txt: No such file or directory (os error 2)".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "csv_table.hpp"

namespace qv_runtime::script_api {

using TextResult = std::expected<std::string, std::string>;
using UnitResult = std::expected<void, std::string>;

// "{strerror} (os error {n})".
std::string os_error_detail(int err);

// The most read_file and read_csv take in: the script's own string limit.
// Only regular files are read; a device or a pipe is refused at once.
inline constexpr std::uint64_t kMaxScriptReadBytes = std::uint64_t(64) << 20;

TextResult read_file_text(std::string_view path);
// The module `import "name"` names: scripts/<name>.rhai beneath the project
// folder with no symbolic link followed (the scripts folder included), a
// regular file within the same bound.
TextResult read_module_text(const std::filesystem::path& project, std::string_view name);
UnitResult write_file_text(std::string_view path, std::string_view text);
UnitResult append_file_text(std::string_view path, std::string_view text);
bool file_exists_at(std::string_view path);
std::expected<std::vector<std::string>, std::string> list_dir_entries(std::string_view path);
// The text read_csv parses, or "read_csv <path>: <why not>".
TextResult read_csv_text(std::string_view path);
std::expected<CsvTable, std::string> read_csv_file(std::string_view path, char32_t delimiter);
// Rows already checked and turned into display texts by the caller.
UnitResult write_csv_file(std::string_view path, const CsvTable& rows, char32_t delimiter);

}  // namespace qv_runtime::script_api
