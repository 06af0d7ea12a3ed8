// The Engine's public methods.
#include <cstdio>

#include "internal.hpp"

namespace qv_rhai {

Ast::Ast() = default;
Ast::~Ast() = default;
Ast::Ast(Ast&&) noexcept = default;
Ast& Ast::operator=(Ast&&) noexcept = default;

void Engine::Impl::add(std::string name, std::vector<Kind> params, NativeFn fn, bool user) {
  auto& list = natives[name];
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->params == params && (user || !it->user)) {
      list.erase(it);
      break;
    }
  }
  Overload ov{std::move(params), std::move(fn), user};
  // Registered functions come before the standard library's.
  if (user) {
    auto pos = list.begin();
    while (pos != list.end() && pos->user) ++pos;
    list.insert(pos, std::move(ov));
  } else {
    list.push_back(std::move(ov));
  }
  ++generation;
}

Engine::Engine() : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->print = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  impl_->debug = [](std::string_view s, int line, int pos) {
    std::printf("%d:%d | %.*s\n", line, pos, static_cast<int>(s.size()), s.data());
    std::fflush(stdout);
  };
  register_stdlib(*impl_);
}
Engine::~Engine() = default;

void Engine::register_fn(std::string name, std::vector<Kind> params, NativeFn fn) {
  impl_->add(std::move(name), std::move(params), std::move(fn), true);
}
void Engine::set_max_expr_depths(int top_level, int in_functions) {
  impl_->limits.max_depth = top_level <= 0 ? 1 << 20 : top_level;
  impl_->limits.max_fn_depth = in_functions <= 0 ? 1 << 20 : in_functions;
}
void Engine::set_max_call_levels(int levels) { impl_->max_call_levels = levels; }
void Engine::set_max_string_size(std::size_t bytes) { impl_->max_string = bytes; }
void Engine::set_max_array_size(std::size_t elements) { impl_->max_array = elements; }
void Engine::set_max_map_size(std::size_t entries) { impl_->max_map = entries; }
void Engine::set_max_blob_size(std::size_t bytes) { impl_->max_blob = bytes; }
void Engine::set_size_limits(const SizeLimits& l) {
  impl_->max_string = l.string_bytes;
  impl_->max_array = l.array_elements;
  impl_->max_map = l.map_entries;
  impl_->max_blob = l.blob_bytes;
}
void Engine::on_progress(std::function<bool(std::uint64_t)> hook) { impl_->progress = std::move(hook); }
void Engine::set_module_resolver(ModuleResolver resolver) { impl_->resolver = std::move(resolver); }
void Engine::on_print(std::function<void(std::string_view)> fn) { impl_->print = std::move(fn); }
void Engine::on_debug(std::function<void(std::string_view, int, int)> fn) { impl_->debug = std::move(fn); }
bool Engine::exited() const { return impl_->exited; }

std::expected<Ast, EvalError> Engine::compile(std::string_view script) {
  try {
    Ast ast;
    ast.program = parse_program(script, impl_->limits);
    return ast;
  } catch (SyntaxError& e) {
    EvalError r;
    r.kind = ErrorKind::Syntax;
    r.value = Value(e.msg);
    r.line = static_cast<int>(e.pos.line);
    r.position = static_cast<int>(e.pos.col);
    r.message = "Syntax error: " + e.msg + " (" + fmt_pos(e.pos) + ")";
    return std::unexpected(r);
  } catch (std::bad_alloc&) {
    EvalError r;
    r.kind = ErrorKind::Syntax;
    r.message = "Syntax error: out of memory";
    return std::unexpected(r);
  }
}

std::expected<Value, EvalError> Engine::eval_ast(const Ast& ast) {
  if (!ast.program) return Value();
  return run_program(*impl_, *ast.program);
}

std::expected<Value, EvalError> Engine::eval(std::string_view script) {
  auto ast = compile(script);
  if (!ast) return std::unexpected(ast.error());
  return eval_ast(*ast);
}

}  // namespace qv_rhai
