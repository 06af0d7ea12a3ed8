#pragma once
// JSON text of a script value, for to_json and to_json_pretty.

#include <string>

#include "qv_rhai/value.hpp"

namespace qv_runtime::script_api {

// The layout of write_json_text (compact or pretty), written straight from
// the script value: unit as null, non-finite floats as null, map keys in
// ascending byte order, and every kind JSON cannot hold as its display text.
// Works with an explicit stack, so a script's arbitrarily deep value never
// exhausts the thread's stack; never fails.
std::string script_value_json(const qv_rhai::Value& value, bool pretty);

}  // namespace qv_runtime::script_api
