#pragma once
// The script API: the native functions a Rhai script calls to find anchors,
// drive pointer and keyboard, and reach files, data formats, the clipboard,
// programs, the environment, the clock and the log.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "do_zave/error.hpp"
#include "qv_rhai/engine.hpp"
#include "qv_rhai/value.hpp"
#include "qv_runtime/runtime.hpp"

namespace qv_runtime::script_api {

// Installs all 59 functions into `engine`. Functions that act on anchors or
// the screen keep their own clone of `runtime`; mouse_down / mouse_up keep
// only its input backend; the rest capture nothing.
void register_script_api(qv_rhai::Engine& engine, Runtime runtime);

// A runtime error whose value is the error's display text.
qv_rhai::NativeResult script_error_from(const do_zave::CoreError& err);
// A runtime error whose value is `text`.
qv_rhai::NativeResult script_error_from_text(std::string text);

// The anchor names of wait_for_any / try_wait_for_any in array order, or the
// error for an empty array or an element that is not a string.
std::expected<std::vector<std::string>, qv_rhai::NativeResult> anchor_name_list(std::string_view fn_name,
                                                                                const qv_rhai::Array& names);

// Runs one script on `runtime` (the same as Runtime::run_script).
VoidResult run_script(const Runtime& runtime, std::string_view script);

// The hit map #{center_x, center_y, h, score, strategy, w, x, y}.
qv_rhai::Value hit_to_value(const MatchHit& hit);

}  // namespace qv_runtime::script_api
