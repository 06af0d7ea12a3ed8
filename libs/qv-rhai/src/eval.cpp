// The evaluator's run of a program: frames, closure cells, errors.
#include <pthread.h>

#include <unordered_map>

#include "internal.hpp"

namespace qv_rhai {

std::string fmt_pos(Pos p) { return "line " + std::to_string(p.line) + ", position " + std::to_string(p.col); }

Interp::Interp(Engine::Impl& e, const Program& p) : E(e), P(p) {
  pthread_attr_t attr;
  stack_limit_ = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr) {
      // Keep a generous margin below the lowest usable address.
      stack_limit_ = static_cast<char*>(addr) + std::min<std::size_t>(size / 4, 1u << 20);
    }
    pthread_attr_destroy(&attr);
  }
}

Interp::~Interp() {
  globals_.clear();
  flow_value_ = Value();
  break_cycles();
}

// Runs the program's top level. For a module, its exported variables and
// its own imports then go to `mod`.
Value Interp::run(ModuleData* mod) {
  cur_prog_ = &P;
  const FnDef* m = P.main;
  std::size_t n = std::max<std::uint32_t>(m->nslots, 1);
  FrameStack::Mark mk = frames_.mark();
  Value* fr = frames_.push(n);
  slots_ = fr;
  Value out;
  struct Pop {
    Interp& I;
    Value* fr;
    std::size_t n;
    FrameStack::Mark mk;
    ~Pop() { I.frames_.pop(fr, n, mk); }
  } pop{*this, fr, n, mk};
  try {
    Flow f = exec(m->body, out);
    if (f == Flow::Return) out = std::move(flow_value_);
  } catch (FlowSignal& s) {
    if (s.f == Flow::Return) out = std::move(flow_value_);
  }
  if (mod) {
    for (auto& [name, slot] : P.exports) {
      const Value& v = fr[slot];
      mod->vars.insert_or_assign(name, v.is_shared() ? v.shared_inner() : v);
    }
    mod->imports = own_imports_;
  }
  return out;
}

void Interp::break_cycles() {
  auto& cells = cells_.cells;
  if (cells.empty()) return;
  std::unordered_map<const detail::Obj*, std::size_t> index;
  for (std::size_t i = 0; i < cells.size(); ++i) index.emplace(cells[i], i);
  std::vector<std::uint32_t> internal(cells.size(), 0);
  std::vector<std::vector<std::size_t>> edges(cells.size());
  std::vector<const Value*> todo;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    todo.assign(1, &cells[i]->v);
    while (!todo.empty()) {
      const Value* v = todo.back();
      todo.pop_back();
      if (v->is_shared()) {
        auto it = index.find(v->obj());
        if (it != index.end()) {
          edges[i].push_back(it->second);
          ++internal[it->second];
        }
        continue;
      }
      // Only objects this cell owns alone are part of its contents;
      // anything shared with other holders keeps what it reaches.
      if (v->kind() < Kind::String || v->obj()->refs != 1) continue;
      if (v->is_array()) {
        for (auto& x : v->as_array()) todo.push_back(&x);
      } else if (v->is_map()) {
        for (auto& [k, x] : v->as_map()) todo.push_back(&x);
      } else if (v->is_fn_ptr()) {
        for (auto& x : v->as_fn_ptr().curried) todo.push_back(&x);
        for (auto& x : v->as_fn_ptr().captured) todo.push_back(&x);
      }
    }
  }
  std::vector<bool> live(cells.size(), false);
  std::vector<std::size_t> queue;
  for (std::size_t i = 0; i < cells.size(); ++i)
    if (cells[i]->refs > internal[i]) {
      live[i] = true;
      queue.push_back(i);
    }
  while (!queue.empty()) {
    std::size_t i = queue.back();
    queue.pop_back();
    for (std::size_t j : edges[i])
      if (!live[j]) {
        live[j] = true;
        queue.push_back(j);
      }
  }
  // Hold the unreachable cells while emptying them, then let them go.
  std::vector<Value> dead;
  for (std::size_t i = 0; i < cells.size(); ++i)
    if (!live[i]) {
      ++cells[i]->refs;
      dead.push_back(Value::from_obj(cells[i], Kind::Shared));
    }
  for (auto* c : cells) c->reg = nullptr;  // the survivors outlive this run
  cells.clear();
  for (auto& d : dead) d.shared_inner() = Value();
}

[[noreturn]] void Interp::fail(ErrorKind k, std::string text, Pos pos) {
  Value v(text);
  std::string_view et = engine_error_type(k, text);
  throw ScriptError{k, std::move(v), std::move(text), pos, {}, et};
}

[[noreturn]] void Interp::not_found(std::string_view name, const Value* args, std::size_t n, Pos pos) {
  std::string s = "Function not found: " + std::string(name) + " (";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ", ";
    s += args[i].type_name();
  }
  s += ")";
  fail(ErrorKind::FunctionNotFound, s, pos);
}

[[noreturn]] void Interp::mismatch(std::string_view expected, const Value& got, Pos pos) {
  fail(ErrorKind::TypeMismatch,
       "Data type incorrect: " + std::string(got.type_name()) + " (expecting " + std::string(expected) + ")", pos);
}

std::string_view engine_error_type(ErrorKind k, std::string_view text) {
  switch (k) {
    case ErrorKind::Syntax: return "ErrorParsing";
    case ErrorKind::Runtime: return "ErrorArithmetic";
    case ErrorKind::FunctionNotFound: return "ErrorFunctionNotFound";
    case ErrorKind::VariableNotFound: return "ErrorVariableNotFound";
    case ErrorKind::IndexOutOfBounds:
      if (text.starts_with("String")) return "ErrorStringBounds";
      if (text.starts_with("Bit")) return "ErrorBitFieldBounds";
      return "ErrorArrayBounds";
    case ErrorKind::TypeMismatch: return "ErrorMismatchDataType";
    case ErrorKind::StackOverflow: return "ErrorStackOverflow";
    case ErrorKind::Terminated: return "ErrorTerminated";
    case ErrorKind::DataTooLarge: return "ErrorDataTooLarge";
    case ErrorKind::ModuleNotFound: return "ErrorModuleNotFound";
  }
  return "ErrorRuntime";
}

namespace {

EvalError to_eval_error(const ScriptError& e) {
  EvalError r;
  r.kind = e.kind;
  r.value = e.value;
  r.line = static_cast<int>(e.pos.line);
  r.position = static_cast<int>(e.pos.col);
  std::string head;
  switch (e.kind) {
    case ErrorKind::Runtime: head = e.text.empty() ? "Runtime error" : "Runtime error: " + e.text; break;
    default: head = e.text; break;
  }
  if (e.pos.line) head += " (" + fmt_pos(e.pos) + ")";
  r.message = head + e.trace;
  return r;
}

}  // namespace

std::expected<Value, EvalError> run_program(Engine::Impl& e, const Program& prog) {
  // Each run reads its modules afresh.
  if (e.run_depth == 0) e.module_cache.clear();
  Interp in(e, prog);
  e.exited = false;
  const Program* saved = e.current;
  e.current = &prog;
  ++e.run_depth;
  struct Restore {
    Engine::Impl& e;
    const Program* p;
    ~Restore() {
      e.current = p;
      --e.run_depth;
    }
  } restore{e, saved};
  try {
    return in.run();
  } catch (ScriptError& err) {
    return std::unexpected(to_eval_error(err));
  } catch (ExitSignal& x) {
    e.exited = true;
    return std::move(x.v);
  } catch (FlowSignal&) {
    return Value();
  } catch (std::bad_alloc&) {
    EvalError r;
    r.message = "Runtime error: out of memory";
    return std::unexpected(r);
  }
}

}  // namespace qv_rhai
