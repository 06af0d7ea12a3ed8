// The Rhai engine: compile and evaluate scripts, register native functions.
//
//   qv_rhai::Engine engine;                       // standard library included
//   engine.register_fn("move_to", {Kind::Int, Kind::Int},
//       [](qv_rhai::NativeContext&, std::span<qv_rhai::Value> a) -> qv_rhai::NativeResult {
//         return qv_rhai::Value();                  // or NativeResult::error("text")
//       });
//   auto r = engine.eval("move_to(1, 2);");     // std::expected<Value, EvalError>
//   if (!r) std::puts(r.error().message.c_str());  // "Runtime error: ... (line 1, position 1)"
//
// No exception leaves this interface. An Engine and its values belong to one
// thread; only the progress hook's stop decision may come from elsewhere (the
// hook usually reads an atomic flag that another thread sets).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv_rhai/value.hpp"

namespace qv_rhai {

class Engine;
struct Program;

// What a native function hands back: a value, a runtime error (its value is
// usually the message string; the engine adds the call position) or the exit
// signal (ends the script as a success; try/catch does not catch it).
class NativeResult {
 public:
  enum class Status : std::uint8_t { Ok, Error, Exit };
  NativeResult() = default;
  NativeResult(Value v) : value_(std::move(v)) {}
  static NativeResult error(std::string message) {
    NativeResult r{Value(std::move(message))};
    r.status_ = Status::Error;
    return r;
  }
  static NativeResult error_value(Value v) {
    NativeResult r{std::move(v)};
    r.status_ = Status::Error;
    return r;
  }
  static NativeResult exit(Value v = Value()) {
    NativeResult r{std::move(v)};
    r.status_ = Status::Exit;
    return r;
  }
  Status status() const { return status_; }
  bool ok() const { return status_ == Status::Ok; }
  Value& value() { return value_; }

 private:
  Value value_;
  Status status_ = Status::Ok;
};

// The kinds of data the size limits bound.
enum class SizeUnit : std::uint8_t { StringBytes, ArrayElements, MapEntries, BlobBytes };

// What may still be built under the size limits beside the data the script
// holds; the maximum where no limit is set.
struct SizeRoom {
  std::uint64_t string_bytes = ~std::uint64_t(0);
  std::uint64_t array_elements = ~std::uint64_t(0);
  std::uint64_t map_entries = ~std::uint64_t(0);
  std::uint64_t blob_bytes = ~std::uint64_t(0);
};

// Handed to every native call: lets a native call back into script
// functions (e.g. the callback of `map`) and tells where it was called from.
class NativeContext {
 public:
  virtual ~NativeContext() = default;
  // A native that turns a bounded input into many values (a parsed file)
  // builds no more than this, measured once at its start. Given the most it
  // could build, the measurement is skipped (the room unbounded) when that
  // stays within the slack the limits allow between measurements anyway ...
  virtual SizeRoom size_room(std::uint64_t could_elements = ~std::uint64_t(0),
                             std::uint64_t could_bytes = ~std::uint64_t(0)) {
    (void)could_elements;
    (void)could_bytes;
    return {};
  }
  // ... and ends with the size error of the limit it would pass, as a value
  // of the script would (not catchable as a runtime error).
  [[noreturn]] virtual void size_error(SizeUnit unit) = 0;
  // Calls a function pointer (closure or named function) with arguments.
  virtual NativeResult call_fn(const Value& fn_ptr, std::span<const Value> args) = 0;
  // The same with `this` bound to `self` inside the function (changes to
  // `this` land in `self`).
  virtual NativeResult call_fn_this(const Value& fn_ptr, Value& self, std::span<const Value> args) {
    (void)self;
    return call_fn(fn_ptr, args);
  }
  virtual std::string_view fn_name() const = 0;
  virtual int line() const = 0;
  virtual int position() const = 0;
  virtual Engine& engine() = 0;
};

// A native function. When the first argument is a variable (`x.f(a)` or
// `f(x, a)`), args[0] is that variable itself and may be changed in place
// (that is how `push` works); the other arguments are temporaries.
using NativeFn = std::function<NativeResult(NativeContext&, std::span<Value>)>;

enum class ErrorKind : std::uint8_t {
  Syntax,   // "Syntax error: ..."
  Runtime,  // thrown values, native errors, arithmetic errors
  FunctionNotFound,
  VariableNotFound,
  IndexOutOfBounds,
  TypeMismatch,
  StackOverflow,   // not catchable
  Terminated,      // progress hook asked to stop; not catchable
  DataTooLarge,    // a string, array, BLOB or map over its size limit; not catchable
  ModuleNotFound,  // "Module not found: name"
};

struct EvalError {
  ErrorKind kind = ErrorKind::Runtime;
  // The full rendering, e.g. "Runtime error: boom (line 1, position 1)".
  std::string message;
  // The error's value: the thrown value for Runtime, the bare message for the others.
  Value value;
  int line = 0;      // 1-based; 0 when unknown
  int position = 0;  // 1-based character column
};

// Size limits for hosts that run scripts as users write them: generous for
// real work, far below a desktop machine's memory, so `loop { s += s }` ends
// with a script error instead of the out-of-memory killer.
struct SizeLimits {
  std::size_t string_bytes = std::size_t(64) << 20;
  std::size_t array_elements = std::size_t(4) << 20;
  std::size_t map_entries = std::size_t(1) << 20;
  std::size_t blob_bytes = std::size_t(64) << 20;
};

// Finds the source text of a module by the name an `import` gives, or says
// why there is none.
using ModuleResolver = std::function<std::expected<std::string, std::string>(std::string_view name)>;

// Modules as files beneath `root`: `import "lib/util" as u;` reads
// root/lib/util.rhai (".rhai" added when missing). No symbolic link is
// followed, nothing outside `root` is reached, only regular files up to
// 16 MiB are read.
ModuleResolver file_module_resolver(std::string root);

// A compiled script; owned by the engine that compiled it.
class Ast {
 public:
  Ast();
  ~Ast();
  Ast(Ast&&) noexcept;
  Ast& operator=(Ast&&) noexcept;
  std::shared_ptr<Program> program;
};

class Engine {
 public:
  Engine();  // with the standard library
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Registers a native function. Overloads under one name are told apart by
  // arity and parameter kinds (Kind::Any matches every value); there is no
  // implicit conversion (a float never matches Kind::Int). A registration
  // with the same name and kinds as an earlier one replaces it. Script
  // functions of the same name and arity take precedence.
  void register_fn(std::string name, std::vector<Kind> params, NativeFn fn);

  // Limits. Defaults: expression depth 64 / 64, call depth 64, no operation limit.
  void set_max_expr_depths(int top_level, int in_functions);
  void set_max_call_levels(int levels);
  // Largest string (bytes), array (elements), object map (entries) and BLOB
  // (bytes) a script may build; 0 = unlimited, the default. A BLOB without
  // a limit of its own is bounded by the array limit. The limits bound all
  // the data a script holds (nested values add up, strings by length).
  // Beyond: "Length of string too large (at most 64 MiB)", "Size of array
  // too large (at most N elements)", "Size of object map too large (at most
  // N entries)", "Size of BLOB too large (…)"; values over a limit only
  // together: "Data of the script too large: its strings together hold more
  // than 64 MiB (the script's memory bound)" and so on. Not catchable.
  void set_max_string_size(std::size_t bytes);
  void set_max_array_size(std::size_t elements);
  void set_max_map_size(std::size_t entries);
  void set_max_blob_size(std::size_t bytes);
  void set_size_limits(const SizeLimits& limits);

  // Called with the running operation count at every statement, loop
  // iteration and function call; returning true stops the script with the
  // non-catchable "Script terminated" error.
  void on_progress(std::function<bool(std::uint64_t)> hook);
  // Where `import` finds modules; without a resolver (the default) every
  // import fails with "Module not found: name".
  void set_module_resolver(ModuleResolver resolver);
  // Redirect `print` (display text, no newline added) and `debug`
  // (debug text plus the call position). Defaults write lines to stdout:
  // print "text\n", debug "L:P | text\n".
  void on_print(std::function<void(std::string_view)> fn);
  void on_debug(std::function<void(std::string_view text, int line, int position)> fn);

  std::expected<Ast, EvalError> compile(std::string_view script);
  // Evaluates in a fresh, empty scope. Success carries the script's final
  // value (or the value of a top-level `return`, or of the exit signal).
  std::expected<Value, EvalError> eval_ast(const Ast& ast);
  std::expected<Value, EvalError> eval(std::string_view script);
  // Whether the last evaluation ended through the exit signal.
  bool exited() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv_rhai
