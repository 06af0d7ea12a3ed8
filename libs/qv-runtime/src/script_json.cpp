#if __has_include("qv_rhai/engine.hpp")

#include "script_json.hpp"

#include <cmath>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "do_zave/json.hpp"
#include "json_value.hpp"

namespace qv_runtime::script_api {
namespace {

using qv_rhai::Kind;
using qv_rhai::Value;

// An array or map whose members are being written.
struct Open {
  const qv_rhai::Array* array = nullptr;
  const qv_rhai::Map* map = nullptr;
  std::size_t index = 0;
  qv_rhai::Map::const_iterator it{};

  bool done() const { return array ? index >= array->size() : it == map->end(); }
};

const Value& unshared(const Value& v) {
  const Value* p = &v;
  while (p->is_shared()) p = &p->shared_inner();
  return *p;
}

void indent(std::string& out, std::size_t level) { out.append(level * 2, ' '); }

// Writes a scalar, or the opening bracket of a non-empty container (pushed
// onto `stack`); empty containers are written whole.
void begin_value(std::string& out, const Value& raw, std::vector<Open>& stack) {
  const Value& v = unshared(raw);
  switch (v.kind()) {
    case Kind::Unit: out += "null"; return;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Kind::Int: fmt::format_to(std::back_inserter(out), "{}", v.as_int()); return;
    case Kind::Float: out += std::isfinite(v.as_float()) ? format_json_double(v.as_float()) : "null"; return;
    case Kind::String: do_zave::json_append_string(out, v.as_string()); return;
    case Kind::Array:
      if (v.as_array().empty()) {
        out += "[]";
      } else {
        out += '[';
        stack.push_back(Open{&v.as_array(), nullptr, 0, {}});
      }
      return;
    case Kind::Map:
      if (v.as_map().empty()) {
        out += "{}";
      } else {
        out += '{';
        stack.push_back(Open{nullptr, &v.as_map(), 0, v.as_map().begin()});
      }
      return;
    default: do_zave::json_append_string(out, v.to_display()); return;
  }
}

}  // namespace

std::string script_value_json(const Value& value, bool pretty) {
  std::string out;
  std::vector<Open> stack;
  begin_value(out, value, stack);
  while (!stack.empty()) {
    Open& top = stack.back();
    const std::size_t level = stack.size();
    if (top.done()) {
      const char close = top.array ? ']' : '}';
      stack.pop_back();
      if (pretty) {
        out += '\n';
        indent(out, level - 1);
      }
      out += close;
      continue;
    }
    const bool first = top.array ? top.index == 0 : top.it == top.map->begin();
    if (!first) out += ',';
    if (pretty) {
      out += '\n';
      indent(out, level);
    }
    const Value* member;
    if (top.array) {
      member = &(*top.array)[top.index++];
    } else {
      do_zave::json_append_string(out, top.it->first);
      out += pretty ? ": " : ":";
      member = &top.it->second;
      ++top.it;
    }
    // May grow the stack: `top` is not used after this.
    begin_value(out, *member, stack);
  }
  return out;
}

}  // namespace qv_runtime::script_api

#endif
