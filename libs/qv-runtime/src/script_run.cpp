// One script run: a fresh engine with the script API bound to this runtime,
// the progress hook on the abort flag, and the outcome reduced to success or
// one error.

#if __has_include("qv_rhai/engine.hpp")

#include <fmt/format.h>

#include "qv_rhai/engine.hpp"
#include "qv_runtime/runtime.hpp"
#include "qv_runtime/script_api.hpp"
#include "script_files.hpp"

namespace qv_runtime {
namespace {

// The limits every script is compiled and run with.
void limit(qv_rhai::Engine& engine) {
  engine.set_max_expr_depths(64, 64);
  engine.set_size_limits({});  // a runaway script ends with an error, the program lives
}

}  // namespace

VoidResult Runtime::run_script(std::string_view script) const {
  clear_abort();
  return run_script_keeping_abort(script);
}

VoidResult Runtime::run_script_keeping_abort(std::string_view script) const {
  set_anchor_missed(false);

  qv_rhai::Engine engine;  // standard library; print and debug write to stdout
  limit(engine);
  // `import "name"` reads name.rhai from the project's scripts folder, beneath it only.
  if (!anchors_dir().empty())
    engine.set_module_resolver([project = anchors_dir().parent_path()](std::string_view name) {
      return script_api::read_module_text(project, name);
    });
  script_api::register_script_api(engine, *this);
  // Read between operations only: a running native call finishes first.
  engine.on_progress([rt = *this](std::uint64_t) { return rt.is_abort_requested(); });

  auto ast = engine.compile(script);
  if (!ast) return std::unexpected(CoreError::other(fmt::format("script error: {}", ast.error().message)));
  auto result = engine.eval_ast(*ast);
  if (!result) return std::unexpected(CoreError::other(fmt::format("script error: {}", result.error().message)));
  return {};
}

std::optional<std::string> Runtime::syntax_error(std::string_view script) const {
  qv_rhai::Engine engine;
  limit(engine);
  auto ast = engine.compile(script);
  if (ast) return std::nullopt;
  return ast.error().message;
}

namespace script_api {
VoidResult run_script(const Runtime& runtime, std::string_view script) { return runtime.run_script(script); }
}  // namespace script_api

}  // namespace qv_runtime

#endif
