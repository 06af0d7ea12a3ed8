// Registration of the script API and the bodies of its functions. The
// bodies are thin: argument conversion, one runtime, backend or helper call,
// result conversion. Failures become runtime errors carrying the message.

#if __has_include("qv_rhai/engine.hpp")

#include "qv_runtime/script_api.hpp"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "clipboard.hpp"
#include "csv_table.hpp"
#include "json_value.hpp"
#include "qv_log/log.hpp"
#include "qv_runtime/key_strings.hpp"
#include "script_files.hpp"
#include "script_json.hpp"
#include "script_system.hpp"

namespace qv_runtime::script_api {
namespace {

using qv_rhai::Kind;
using qv_rhai::NativeContext;
using qv_rhai::NativeResult;
using qv_rhai::Value;
using Args = std::span<Value>;

constexpr std::string_view kTarget = "qv_runtime::script_api";
constexpr std::string_view kScriptTarget = "script";

// Coordinates and steps: the low 32 bits, two's complement, no range check.
std::int32_t cut32(const Value& v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v.as_int())); }
// Time-outs and counts: negative values become 0.
std::uint64_t clamp0(const Value& v) { return v.as_int() < 0 ? 0 : static_cast<std::uint64_t>(v.as_int()); }

NativeResult unit_or(const VoidResult& r) {
  if (!r) return script_error_from(r.error());
  return Value();
}

NativeResult unit_or_text(const std::expected<void, std::string>& r) {
  if (!r) return script_error_from_text(r.error());
  return Value();
}

NativeResult string_or_text(std::expected<std::string, std::string> r) {
  if (!r) return script_error_from_text(std::move(r.error()));
  return Value(std::move(*r));
}

Value string_array(const std::vector<std::string>& items) {
  qv_rhai::Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return Value(std::move(a));
}

// ---- JSON and display conversions ----------------------------------------

Value from_json_value(const JsonValue& j) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return Value();
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
          return Value(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return Value(x);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          qv_rhai::Array a;
          a.reserve(x.size());
          for (const auto& e : x) a.push_back(from_json_value(e));
          return Value(std::move(a));
        } else {
          qv_rhai::Map m;
          for (const auto& [k, e] : x) m.emplace(k, from_json_value(e));
          return Value(std::move(m));
        }
      },
      j.v);
}

// A CSV cell: strings as they are, unit empty, everything else its display text.
std::string cell_text(const Value& v) {
  if (v.is_shared()) return cell_text(v.shared_inner());
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_unit()) return {};
  return v.to_display();
}

NativeResult write_csv_body(std::string_view path, const qv_rhai::Array& rows, char32_t delimiter) {
  // Every row is checked before the file is touched.
  CsvTable table;
  table.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value& row = rows[i].is_shared() ? rows[i].shared_inner() : rows[i];
    if (!row.is_array()) {
      return script_error_from_text(fmt::format("write_csv {}: write_csv: row {} ist kein Array", path, i));
    }
    CsvRow cells;
    cells.reserve(row.as_array().size());
    for (const auto& cell : row.as_array()) cells.push_back(cell_text(cell));
    table.push_back(std::move(cells));
  }
  return unit_or_text(write_csv_file(path, table, delimiter));
}

// The table is counted against the script's size limits row by row as it
// is built: a bounded file can still hold more cells than the script may.
NativeResult read_csv_body(NativeContext& ctx, std::string_view path, char32_t delimiter) {
  auto text = read_csv_text(path);
  if (!text) return script_error_from_text(std::move(text.error()));
  // Each cell takes at least a delimiter or line end: at most a cell per byte.
  const qv_rhai::SizeRoom room = ctx.size_room(text->size() + 1, text->size());
  std::uint64_t bytes = 0, elements = 0;
  std::optional<qv_rhai::SizeUnit> over;
  qv_rhai::Array rows;
  for_each_csv_row(*text, delimiter, [&](CsvRow& row) {
    elements += row.size() + 1;
    for (const auto& cell : row) bytes += cell.size();
    if (elements > room.array_elements) over = qv_rhai::SizeUnit::ArrayElements;
    if (bytes > room.string_bytes) over = qv_rhai::SizeUnit::StringBytes;
    if (over) return false;
    rows.push_back(string_array(row));
    return true;
  });
  if (over) {
    rows = {};
    ctx.size_error(*over);
  }
  return Value(std::move(rows));
}

NativeResult parse_json_body(NativeContext& ctx, std::string_view text) {
  const qv_rhai::SizeRoom room = ctx.size_room(text.size(), text.size());
  JsonRoom bound{room.string_bytes, room.array_elements, room.map_entries};
  auto j = parse_json_text(text, &bound);
  if (bound.exceeded >= 0) ctx.size_error(static_cast<qv_rhai::SizeUnit>(bound.exceeded));
  if (!j) return script_error_from_text(fmt::format("parse_json: {}", j.error()));
  return from_json_value(*j);
}

// ["a", "b"] as a log field.
std::string name_list_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += qv_log::debug_quote(names[i]);
  }
  out += "]";
  return out;
}

// A script's own pause, in real time whatever clock the runtime has; a Stop
// ends it early (false).
bool sleep_millis(std::int64_t ms, const std::atomic<bool>& stop) {
  if (stop.load(std::memory_order_relaxed)) return false;
  if (ms <= 0) return true;
  return sleep_real_unless(std::chrono::milliseconds(ms), stop);
}

// Typing takes about 14 ms a character: a long text goes out a few
// characters at a time, so that a Stop ends it between two of them.
constexpr std::size_t kTypeChunkCodePoints = 4;

VoidResult type_text_unless_stopped(const Runtime& rt, std::string_view text) {
  // A character the layout lacks refuses the text before any of it is typed.
  if (auto r = rt.input()->check_text(text); !r) return r;
  std::size_t start = 0;
  while (start < text.size()) {
    if (rt.is_abort_requested()) return std::unexpected(stop_error("type_text"));
    std::size_t end = start, code_points = 0;
    while (end < text.size()) {
      const bool lead = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
      if (lead && code_points++ == kTypeChunkCodePoints) break;
      ++end;
    }
    if (auto r = rt.input()->type_text(text.substr(start, end - start)); !r) return r;
    start = end;
  }
  return {};
}

using Body = std::function<NativeResult(Args)>;

void add(qv_rhai::Engine& engine, std::string name, std::vector<Kind> params, Body body) {
  engine.register_fn(std::move(name), std::move(params),
                     [body = std::move(body)](NativeContext&, Args args) { return body(args); });
}

}  // namespace

NativeResult script_error_from(const do_zave::CoreError& err) { return NativeResult::error(err.message()); }

NativeResult script_error_from_text(std::string text) { return NativeResult::error(std::move(text)); }

std::expected<std::vector<std::string>, NativeResult> anchor_name_list(std::string_view fn_name,
                                                                       const qv_rhai::Array& names) {
  if (names.empty()) {
    return std::unexpected(script_error_from_text(
        fmt::format("{}: Die Anchor-Liste ist leer — gib mindestens einen Anchor-Namen an.", fn_name)));
  }
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& v : names) {
    if (!v.is_string()) {
      return std::unexpected(script_error_from_text(fmt::format("{}: Anchor-Namen müssen Strings sein, gefunden: {}.",
                                                                fn_name, v.type_name())));
    }
    out.emplace_back(v.as_string());
  }
  return out;
}

Value hit_to_value(const MatchHit& hit) {
  qv_rhai::Map m;
  for (auto& entry : hit_to_script_map(hit)) {
    std::visit([&](auto& x) { m.insert_or_assign(entry.key, Value(std::move(x))); }, entry.value);
  }
  return Value(std::move(m));
}

void register_script_api(qv_rhai::Engine& engine, Runtime runtime) {
  const Kind S = Kind::String, I = Kind::Int, A = Kind::Array, Any = Kind::Any;
  const Runtime& rt0 = runtime;

  // 1-6: anchor actions.
  add(engine, "find", {S}, [rt = rt0](Args a) -> NativeResult {
    auto hit = rt.find(a[0].as_string());
    if (!hit) return script_error_from(hit.error());
    return hit_to_value(*hit);
  });
  add(engine, "click", {S}, [rt = rt0](Args a) { return unit_or(rt.click(a[0].as_string())); });
  add(engine, "double_click", {S}, [rt = rt0](Args a) { return unit_or(rt.double_click(a[0].as_string())); });
  add(engine, "right_click", {S}, [rt = rt0](Args a) { return unit_or(rt.right_click(a[0].as_string())); });
  add(engine, "middle_click", {S}, [rt = rt0](Args a) { return unit_or(rt.middle_click(a[0].as_string())); });
  add(engine, "move_to_anchor", {S}, [rt = rt0](Args a) { return unit_or(rt.move_to_anchor(a[0].as_string())); });

  // 7-13: pointer and keyboard.
  add(engine, "move_to", {I, I}, [rt = rt0](Args a) { return unit_or(rt.input()->move_to(cut32(a[0]), cut32(a[1]))); });
  add(engine, "type_text", {S}, [rt = rt0](Args a) { return unit_or(type_text_unless_stopped(rt, a[0].as_string())); });
  add(engine, "press_combo", {A, S}, [rt = rt0](Args a) -> NativeResult {
    std::vector<std::string> mods;
    for (const auto& m : a[0].as_array()) {
      if (!m.is_string()) {
        return script_error_from_text(fmt::format("press_combo: modifier must be string, got {}", m.type_name()));
      }
      mods.emplace_back(m.as_string());
    }
    return unit_or(rt.press_combo(std::span<const std::string>(mods), a[1].as_string()));
  });
  add(engine, "key_down", {S}, [rt = rt0](Args a) -> NativeResult {
    auto key = key_strings::parse_key(a[0].as_string());
    if (!key) return script_error_from(key_strings::key_string_error_text(key.error()));
    return unit_or(rt.input()->key_down(*key));
  });
  add(engine, "key_up", {S}, [rt = rt0](Args a) -> NativeResult {
    auto key = key_strings::parse_key(a[0].as_string());
    if (!key) return script_error_from(key_strings::key_string_error_text(key.error()));
    return unit_or(rt.input()->key_up(*key));
  });
  add(engine, "press_key", {S}, [rt = rt0](Args a) { return unit_or(rt.press_key(a[0].as_string())); });
  add(engine, "scroll", {I, I}, [rt = rt0](Args a) { return unit_or(rt.input()->scroll(cut32(a[0]), cut32(a[1]))); });

  // 14-19: drags and scrolling at anchors.
  add(engine, "drag_to", {S, S},
      [rt = rt0](Args a) { return unit_or(rt.drag_to(a[0].as_string(), a[1].as_string())); });
  add(engine, "drag_to_xy", {S, I, I},
      [rt = rt0](Args a) { return unit_or(rt.drag_to_xy(a[0].as_string(), cut32(a[1]), cut32(a[2]))); });
  add(engine, "drag_rel", {S, I, I, I, I}, [rt = rt0](Args a) {
    return unit_or(rt.drag_rel(a[0].as_string(), cut32(a[1]), cut32(a[2]), cut32(a[3]), cut32(a[4])));
  });
  add(engine, "scroll_at_anchor", {S, I},
      [rt = rt0](Args a) { return unit_or(rt.scroll_at_anchor(a[0].as_string(), 0, cut32(a[1]))); });
  add(engine, "scroll_at_anchor", {S, I, I},
      [rt = rt0](Args a) { return unit_or(rt.scroll_at_anchor(a[0].as_string(), cut32(a[1]), cut32(a[2]))); });
  add(engine, "scroll_until", {S, I, I}, [rt = rt0](Args a) {
    // The runtime counts iterations in 32 bits: the low bits of the clamped count.
    const auto iterations = static_cast<std::uint32_t>(clamp0(a[1]));
    return unit_or(rt.scroll_until(a[0].as_string(), iterations, cut32(a[2])));
  });

  // 20: sleep.
  add(engine, "sleep_ms", {I}, [rt = rt0](Args a) -> NativeResult {
    if (!sleep_millis(a[0].as_int(), rt.abort_flag())) return script_error_from(stop_error("sleep_ms"));
    return Value();
  });

  // 21-24: waits.
  add(engine, "wait_for", {S, I}, [rt = rt0](Args a) -> NativeResult {
    auto hit = rt.wait_for(a[0].as_string(), clamp0(a[1]));
    if (!hit) return script_error_from(hit.error());
    return hit_to_value(*hit);
  });
  add(engine, "try_wait_for", {S, I}, [rt = rt0](Args a) -> NativeResult {
    const std::string_view name = a[0].as_string();
    if (rt.wait_for(name, clamp0(a[1]))) return Value(true);
    // A stopped wait is no missed anchor.
    if (rt.is_abort_requested()) return script_error_from(stop_error("try_wait_for"));
    rt.set_anchor_missed(true);
    qv_log::warn(kTarget, "try_wait_for: Anchor war nicht sichtbar (bedingter Zweig übersprungen)",
                 {qv_log::Field{"anchor", std::string(name)}});
    return Value(false);
  });
  add(engine, "wait_for_any", {A, I}, [rt = rt0](Args a) -> NativeResult {
    auto names = anchor_name_list("wait_for_any", a[0].as_array());
    if (!names) return std::move(names.error());
    auto found = rt.wait_for_any(std::span<const std::string>(*names), clamp0(a[1]));
    if (!found) return script_error_from(found.error());
    return Value(std::move(*found));
  });
  add(engine, "try_wait_for_any", {A, I}, [rt = rt0](Args a) -> NativeResult {
    auto names = anchor_name_list("try_wait_for_any", a[0].as_array());
    if (!names) return std::move(names.error());
    auto found = rt.wait_for_any(std::span<const std::string>(*names), clamp0(a[1]));
    if (found) return Value(std::move(*found));
    if (rt.is_abort_requested()) return script_error_from(stop_error("try_wait_for_any"));
    rt.set_anchor_missed(true);
    qv_log::warn(kTarget, "try_wait_for_any: keiner der Anchors war sichtbar (bedingter Zweig übersprungen)",
                 {qv_log::Field{"anchors", name_list_text(*names)}});
    return Value("");
  });

  // 25-27: screenshot and buttons.
  add(engine, "screenshot", {}, [rt = rt0](Args) { return unit_or(rt.screenshot()); });
  add(engine, "mouse_down", {S}, [input = rt0.input()](Args a) -> NativeResult {
    auto button = key_strings::parse_mouse_button(a[0].as_string());
    if (!button) return script_error_from_text(std::move(button.error()));
    return unit_or(input->button_down(*button));
  });
  add(engine, "mouse_up", {S}, [input = rt0.input()](Args a) -> NativeResult {
    auto button = key_strings::parse_mouse_button(a[0].as_string());
    if (!button) return script_error_from_text(std::move(button.error()));
    return unit_or(input->button_up(*button));
  });

  // 28-31: clipboard and programs.
  add(engine, "clipboard_read", {}, [rt = rt0](Args) { return string_or_text(clipboard_read_text(&rt.abort_flag())); });
  add(engine, "clipboard_write", {S}, [](Args a) { return unit_or_text(clipboard_write_text(a[0].as_string())); });
  add(engine, "run_shell", {S},
      [rt = rt0](Args a) { return string_or_text(run_shell_command(a[0].as_string(), &rt.abort_flag())); });
  add(engine, "open_url", {S},
      [rt = rt0](Args a) { return unit_or_text(open_url_with(a[0].as_string(), &rt.abort_flag())); });

  // 32-36: change, search, region, text.
  add(engine, "wait_for_change", {S, I}, [rt = rt0](Args a) -> NativeResult {
    auto changed = rt.wait_for_change(a[0].as_string(), clamp0(a[1]));
    if (!changed) return script_error_from(changed.error());
    return Value(*changed);
  });
  add(engine, "find_all", {S}, [rt = rt0](Args a) -> NativeResult {
    auto hits = rt.find_all(a[0].as_string());
    if (!hits) return script_error_from(hits.error());
    qv_rhai::Array out;
    out.reserve(hits->size());
    for (const auto& h : *hits) out.push_back(hit_to_value(h));
    return Value(std::move(out));
  });
  add(engine, "screenshot_region", {S, S}, [rt = rt0](Args a) -> NativeResult {
    auto path = rt.screenshot_region(a[0].as_string(), a[1].as_string());
    if (!path) return script_error_from(path.error());
    return Value(std::move(*path));
  });
  add(engine, "read_text", {S}, [rt = rt0](Args a) -> NativeResult {
    auto text = rt.read_text(a[0].as_string(), "deu");
    if (!text) return script_error_from(text.error());
    return Value(std::move(*text));
  });
  add(engine, "read_text", {S, S}, [rt = rt0](Args a) -> NativeResult {
    auto text = rt.read_text(a[0].as_string(), a[1].as_string());
    if (!text) return script_error_from(text.error());
    return Value(std::move(*text));
  });

  // 37-38: the script's own log lines.
  add(engine, "log_info", {S}, [](Args a) -> NativeResult {
    qv_log::info(kScriptTarget, std::string(a[0].as_string()));
    return Value();
  });
  add(engine, "log_warn", {S}, [](Args a) -> NativeResult {
    qv_log::warn(kScriptTarget, std::string(a[0].as_string()));
    return Value();
  });

  // 39-47: files and CSV.
  add(engine, "read_file", {S}, [](Args a) { return string_or_text(read_file_text(a[0].as_string())); });
  add(engine, "write_file", {S, S},
      [](Args a) { return unit_or_text(write_file_text(a[0].as_string(), a[1].as_string())); });
  add(engine, "append_file", {S, S},
      [](Args a) { return unit_or_text(append_file_text(a[0].as_string(), a[1].as_string())); });
  add(engine, "file_exists", {S}, [](Args a) -> NativeResult { return Value(file_exists_at(a[0].as_string())); });
  add(engine, "list_dir", {S}, [](Args a) -> NativeResult {
    auto entries = list_dir_entries(a[0].as_string());
    if (!entries) return script_error_from_text(std::move(entries.error()));
    return string_array(*entries);
  });
  engine.register_fn("read_csv", {S},
                     [](NativeContext& ctx, Args a) { return read_csv_body(ctx, a[0].as_string(), U','); });
  engine.register_fn("read_csv", {S, S}, [](NativeContext& ctx, Args a) {
    return read_csv_body(ctx, a[0].as_string(), csv_delimiter_from(a[1].as_string()));
  });
  add(engine, "write_csv", {S, A}, [](Args a) { return write_csv_body(a[0].as_string(), a[1].as_array(), U','); });
  add(engine, "write_csv", {S, A, S},
      [](Args a) { return write_csv_body(a[0].as_string(), a[1].as_array(), csv_delimiter_from(a[2].as_string())); });

  // 48-50: JSON.
  engine.register_fn("parse_json", {S},
                     [](NativeContext& ctx, Args a) -> NativeResult { return parse_json_body(ctx, a[0].as_string()); });
  add(engine, "to_json", {Any}, [](Args a) -> NativeResult { return Value(script_value_json(a[0], false)); });
  add(engine, "to_json_pretty", {Any}, [](Args a) -> NativeResult { return Value(script_value_json(a[0], true)); });

  // 51-56: random, clock, environment, notification.
  add(engine, "random_int", {I, I},
      [](Args a) -> NativeResult { return Value(random_between(a[0].as_int(), a[1].as_int())); });
  add(engine, "now_str", {}, [](Args) { return string_or_text(now_string("%Y-%m-%d_%H-%M-%S")); });
  add(engine, "now_str", {S}, [](Args a) { return string_or_text(now_string(a[0].as_string())); });
  add(engine, "timestamp_ms", {}, [](Args) -> NativeResult { return Value(now_timestamp_ms()); });
  add(engine, "env_var", {S}, [](Args a) -> NativeResult { return Value(env_var_value(a[0].as_string())); });
  add(engine, "notify", {S, S}, [](Args a) -> NativeResult {
    send_notification(a[0].as_string(), a[1].as_string());
    return Value();
  });

  // 57: screen size.
  add(engine, "screen_size", {}, [rt = rt0](Args) -> NativeResult {
    auto frame = rt.capture()->capture_screen(0);
    if (!frame) {
      return script_error_from_text(fmt::format("screen_size: Bildschirmgröße konnte nicht ermittelt werden: {}",
                                                frame.error().message()));
    }
    qv_rhai::Map m;
    m.emplace("w", Value(static_cast<std::int64_t>(frame->size.w)));
    m.emplace("h", Value(static_cast<std::int64_t>(frame->size.h)));
    return Value(std::move(m));
  });

  // 58-59: exit.
  add(engine, "exit_script", {}, [](Args) -> NativeResult {
    qv_log::info(kScriptTarget, "Skript per exit_script beendet");
    return NativeResult::exit();
  });
  add(engine, "exit_script", {S}, [](Args a) -> NativeResult {
    // The log line shows the fixed text directly followed by the message.
    if (qv_log::enabled(qv_log::Level::Info, kScriptTarget)) {
      qv_log::info(kScriptTarget, fmt::format("Skript per exit_script beendet{}", a[0].as_string()));
    }
    return NativeResult::exit(Value(a[0].as_string()));
  });
}

}  // namespace qv_runtime::script_api

#endif
