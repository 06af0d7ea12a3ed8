// Internal structures shared by lexer, parser, evaluator and library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qv_rhai/engine.hpp"
#include "qv_rhai/value.hpp"

namespace qv_rhai {

namespace detail {
struct StrObj final : Obj {
  std::string s;
  mutable std::int64_t nchars = -1;  // cached character count
  explicit StrObj(std::string v) : s(std::move(v)) {}
};
struct ArrObj final : Obj {
  Array a;
};
struct MapObj final : Obj {
  Map m;
};
struct FnObj final : Obj {
  FnPtrData d;
};
struct RangeObj final : Obj {
  std::int64_t start = 0, end = 0, step = 1;
  bool inclusive = false;
};
struct SharedObj;
// The closure cells of one evaluation, tracked without holding them: a cell
// leaves the list when it is freed.
struct CellRegistry {
  std::vector<SharedObj*> cells;
  void add(SharedObj* c);
  void remove(SharedObj* c) noexcept;
};
struct SharedObj final : Obj {
  Value v;
  CellRegistry* reg = nullptr;
  std::size_t reg_index = 0;
  ~SharedObj() override {
    if (reg) reg->remove(this);
  }
};
inline void CellRegistry::add(SharedObj* c) {
  c->reg = this;
  c->reg_index = cells.size();
  cells.push_back(c);
}
inline void CellRegistry::remove(SharedObj* c) noexcept {
  SharedObj* last = cells.back();
  cells[c->reg_index] = last;
  last->reg_index = c->reg_index;
  cells.pop_back();
  c->reg = nullptr;
}
struct BlobObj final : Obj {
  Blob b;
};
// Units a copy on write duplicated (string bytes, array elements, map
// entries, BLOB bytes): memory a script made without building a new value.
extern thread_local std::uint64_t copied_units[4];
}  // namespace detail

// Writable elements of an array value; no call when nothing else shares it.
inline Array& array_mut_fast(Value& v) {
  if (v.obj()->refs == 1) return static_cast<detail::ArrObj*>(v.obj())->a;
  return v.array_mut();
}

struct Pos {
  std::uint32_t line = 0, col = 0;
};

// ---- UTF-8 helpers ----
void utf8_append(std::string& out, char32_t c);
// Decodes one scalar at s[i], advancing i; invalid bytes give U+FFFD.
char32_t utf8_next(std::string_view s, std::size_t& i);
std::size_t utf8_count(std::string_view s);
// Byte offset of character index `ci` (ci <= count), or npos.
std::size_t utf8_offset(std::string_view s, std::size_t ci);

std::string format_float(double f);        // display form
std::string format_float_debug(double f);  // debug form
std::string debug_quote(std::string_view s);
// Compact JSON of a value (maps as objects, arrays, unit as null).
std::string to_json_text(const Value& v);

// ---- AST ----
enum class NK : std::uint8_t {
  Const,
  Local,
  This,
  GlobalConst,
  Unresolved,
  Neg,
  Not,
  Plus,
  Binary,
  And,
  Or,
  Coalesce,
  In,
  MakeRange,
  Index,
  Prop,
  Call,
  MethodCall,
  ArrayLit,
  MapLit,
  Closure,
  Interp,
  Block,
  If,
  While,
  Loop,
  DoWhile,
  For,
  Switch,
  Try,
  Let,
  Assign,
  Break,
  Continue,
  Return,
  Throw,
  Import,
  ModVar,
  Nop,
};

enum class Op : std::uint8_t {
  None,
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Pow,
  Shl,
  Shr,
  BitAnd,
  BitOr,
  BitXor,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
};
std::string_view op_text(Op op);

struct Node {
  NK k;
  Pos pos;
  explicit Node(NK kind, Pos p) : k(kind), pos(p) {}
  virtual ~Node() = default;
};

struct ConstNode : Node {
  Value v;
  ConstNode(Pos p, Value val) : Node(NK::Const, p), v(std::move(val)) {}
};
struct LocalNode : Node {
  std::uint32_t slot;
  std::string name;
  LocalNode(Pos p, std::uint32_t s, std::string n) : Node(NK::Local, p), slot(s), name(std::move(n)) {}
};
struct NameNode : Node {  // GlobalConst, Unresolved, This
  std::string name;
  NameNode(NK k, Pos p, std::string n) : Node(k, p), name(std::move(n)) {}
};
struct UnaryNode : Node {
  Node* a;
  UnaryNode(NK k, Pos p, Node* x) : Node(k, p), a(x) {}
};
struct BinNode : Node {  // Binary, And, Or, Coalesce, In, MakeRange
  Op op = Op::None;
  bool flag = false;  // In: negated; MakeRange: inclusive
  Node* a;
  Node* b;
  BinNode(NK k, Pos p, Op o, Node* x, Node* y) : Node(k, p), op(o), a(x), b(y) {}
};
struct IndexNode : Node {
  Node* target;
  Node* index;
  bool safe = false;  // ?[
  IndexNode(Pos p, Node* t, Node* i) : Node(NK::Index, p), target(t), index(i) {}
};
struct PropNode : Node {
  Node* target;
  std::string name;
  bool safe = false;  // ?.
  PropNode(Pos p, Node* t, std::string n) : Node(NK::Prop, p), target(t), name(std::move(n)) {}
};

struct FnDef;
struct Overload {
  std::vector<Kind> params;
  NativeFn fn;
  bool user = false;
};
struct CallCache {
  std::uint64_t engine_gen = 0;
  std::uint64_t sig = ~0ull;
  const Overload* ov = nullptr;
};

using VisibleVars = std::vector<std::pair<std::string, std::uint32_t>>;

struct CallNode : Node {  // Call and MethodCall
  std::string name;
  Node* target = nullptr;  // MethodCall receiver
  std::vector<Node*> args;
  FnDef* script = nullptr;     // resolved script function (arity == args.size())
  bool safe = false;           // ?.
  bool caller_scope = false;   // f!(...): the callee sees the caller's variables
  bool is_eval = false;        // eval(...)
  bool typed = false;          // some method of this name is bound to a `this` type
  VisibleVars visible;         // caller's variables by name (f!(...) and eval)
  std::string module;          // m::f(...): the alias of an imported module
  std::int64_t var_slot = -1;  // a variable of the same name (may hold a function pointer)
  mutable CallCache cache;
  CallNode(NK k, Pos p, std::string n) : Node(k, p), name(std::move(n)) {}
};

struct ListNode : Node {  // ArrayLit, Interp, Block
  std::vector<Node*> items;
  bool scoped = false;  // Block: an eval(...) inside may define variables that end with it
  ListNode(NK k, Pos p) : Node(k, p) {}
};
struct MapLitNode : Node {
  std::vector<std::pair<std::string, Node*>> items;
  explicit MapLitNode(Pos p) : Node(NK::MapLit, p) {}
};
struct ClosureNode : Node {
  FnDef* fn;
  std::vector<std::uint32_t> outer_slots;  // slots of the enclosing frame to capture
  std::vector<bool> outer_is_this;
  ClosureNode(Pos p, FnDef* f) : Node(NK::Closure, p), fn(f) {}
};
struct IfNode : Node {
  Node* cond;
  Node* then;
  Node* els;
  IfNode(Pos p, Node* c, Node* t, Node* e) : Node(NK::If, p), cond(c), then(t), els(e) {}
};
struct LoopNode : Node {  // While, Loop, DoWhile
  Node* cond = nullptr;
  Node* body = nullptr;
  bool until = false;
  LoopNode(NK k, Pos p) : Node(k, p) {}
};
struct ForNode : Node {
  std::uint32_t var;
  std::int64_t idx = -1;
  Node* iter;
  Node* body;
  ForNode(Pos p, std::uint32_t v, Node* it, Node* b) : Node(NK::For, p), var(v), iter(it), body(b) {}
};
struct SwitchCase {
  std::vector<Value> values;
  bool is_range = false;
  std::int64_t lo = 0, hi = 0;
  bool inclusive = false;
  bool wildcard = false;
  Node* guard = nullptr;
  Node* body = nullptr;
};
struct SwitchNode : Node {
  Node* subject;
  std::vector<SwitchCase> cases;
  SwitchNode(Pos p, Node* s) : Node(NK::Switch, p), subject(s) {}
};
struct TryNode : Node {
  Node* body;
  std::int64_t slot = -1;
  Node* handler;
  TryNode(Pos p, Node* b, Node* h) : Node(NK::Try, p), body(b), handler(h) {}
};
struct LetNode : Node {
  std::uint32_t slot;
  Node* init;
  std::string global_name;  // top-level constants, reachable as global::NAME
  LetNode(Pos p, std::uint32_t s, Node* i) : Node(NK::Let, p), slot(s), init(i) {}
};
struct AssignNode : Node {
  Op op;
  Node* lhs;
  Node* rhs;
  AssignNode(Pos p, Op o, Node* l, Node* r) : Node(NK::Assign, p), op(o), lhs(l), rhs(r) {}
};
struct FlowNode : Node {  // Break, Continue, Return, Throw
  Node* value;
  FlowNode(NK k, Pos p, Node* v) : Node(k, p), value(v) {}
};

struct ImportNode : Node {  // import <path> [as alias];
  Node* path;
  std::string alias;
  ImportNode(Pos p, Node* pa, std::string a) : Node(NK::Import, p), path(pa), alias(std::move(a)) {}
};
struct ModVarNode : Node {  // alias::name
  std::string module, name;
  ModVarNode(Pos p, std::string m, std::string n) : Node(NK::ModVar, p), module(std::move(m)), name(std::move(n)) {}
};

struct FnDef {
  std::string name;
  std::uint32_t nparams = 0;
  std::uint32_t nslots = 0;
  Node* body = nullptr;
  Pos pos;
  bool is_closure = false;
  std::string this_type;  // fn "T".name(): callable only as a method on a T
  std::vector<std::string> param_names;
  bool is_private = false;
  std::vector<std::uint32_t> capture_slots;  // slots that receive captured cells
};

struct Program {
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::unique_ptr<FnDef>> fns;
  std::unordered_map<std::string, std::vector<FnDef*>> by_name;  // script functions
  FnDef* main = nullptr;
  VisibleVars top_vars;            // variables of the top level, in order of definition
  VisibleVars exports;             // a module's exported variables: name and slot
  const Program* outer = nullptr;  // eval: functions of the calling script
  // A function callable with plain-call syntax.
  FnDef* find_fn(std::string_view name, std::size_t arity) const;
  // A method for a receiver of this type (typed ones first).
  FnDef* find_method(std::string_view name, std::size_t arity, std::string_view type) const;
};

// Thrown inside the engine; turned into EvalError at the API border.
struct ScriptError {
  ErrorKind kind;
  Value value;       // thrown value or message string
  std::string text;  // rendering without position
  Pos pos;
  std::string trace;  // "\nin call to function 'f' (line, position)" parts
  // The engine's name of the error ("ErrorArithmetic", ...); empty for a
  // thrown value or a native function's error, which `catch` binds as is.
  std::string_view etype = {};
};
// The name of an engine error of this kind and text.
std::string_view engine_error_type(ErrorKind k, std::string_view text);

struct SyntaxError {
  std::string msg;
  Pos pos;
};

struct ParseLimits {
  int max_depth = 64;
  int max_fn_depth = 64;
};
std::shared_ptr<Program> parse_program(std::string_view src, const ParseLimits& limits, const Program* outer = nullptr);

// An imported module: its compiled text, the variables it exported and the
// modules it imported itself (its functions use those).
struct ModuleData {
  std::shared_ptr<Program> prog;
  Map vars;
  std::unordered_map<std::string, std::shared_ptr<ModuleData>> imports;
};

struct Engine::Impl {
  Engine* owner = nullptr;
  std::unordered_map<std::string, std::vector<Overload>> natives;
  std::uint64_t generation = 1;
  ParseLimits limits;
  int max_call_levels = 64;
  std::size_t max_string = 0, max_array = 0, max_map = 0, max_blob = 0;  // 0 = unlimited
  bool sized() const { return (max_string | max_array | max_map | max_blob) != 0; }
  std::function<bool(std::uint64_t)> progress;
  std::function<void(std::string_view)> print;
  std::function<void(std::string_view, int, int)> debug;
  bool exited = false;
  const Program* current = nullptr;  // program being evaluated (for is_def_fn)
  ModuleResolver resolver;
  // Modules of the current run by name, loaded once (null while loading).
  std::unordered_map<std::string, std::shared_ptr<ModuleData>> module_cache;
  int run_depth = 0;

  void add(std::string name, std::vector<Kind> params, NativeFn fn, bool user);
};

void register_stdlib(Engine::Impl& e);
// ---- the library ----
Value binop_for_lib(Op op, const Value& a, const Value& b);

using K = Kind;
using Ctx = NativeContext;
using Args = std::span<Value>;
// The pieces a library function cuts out of one value (parts of a string,
// bytes of a BLOB) count against the script's room as they are made.
class Pieces {
 public:
  Pieces(Ctx& ctx, std::uint64_t could_elements, std::uint64_t could_bytes)
      : ctx_(ctx), room_(ctx.size_room(could_elements, could_bytes)) {}
  void add(std::uint64_t bytes) {
    if (++elements_ > room_.array_elements) ctx_.size_error(SizeUnit::ArrayElements);
    bytes_ += bytes;
    if (bytes_ > room_.string_bytes) ctx_.size_error(SizeUnit::StringBytes);
  }

 private:
  Ctx& ctx_;
  SizeRoom room_;
  std::uint64_t elements_ = 0, bytes_ = 0;
};
// Adds functions of the standard library: fn("name", {K::Int}, [](Ctx&, Args a) -> NativeResult { ... }).
struct LibAdder {
  Engine::Impl& e;
  void operator()(const char* name, std::vector<Kind> params, NativeFn f) const {
    e.add(name, std::move(params), std::move(f), false);
  }
};

[[noreturn]] void lib_fail(ErrorKind k, std::string text);
[[noreturn]] void lib_rt(std::string text);
// Propagates the error of a callback made through ctx.call_fn.
struct CallbackError {
  NativeResult r;
};
Value callback(NativeContext& ctx, const Value& fp, std::initializer_list<Value> args);
std::size_t fn_arity(NativeContext& ctx, const Value& fp);
Value callback_this(NativeContext& ctx, const Value& fp, Value& self, std::initializer_list<Value> args);
Value call_with_index(NativeContext& ctx, const Value& fp, Value& self, const Value& x, std::size_t i,
                      std::size_t arity);
Value call_with_index(NativeContext& ctx, const Value& fp, const Value& x, std::size_t i, std::size_t arity);
bool want_bool(const Value& v, std::string_view fn);
std::int64_t span_len(std::int64_t lo, std::int64_t hi, bool inclusive);
std::string char_str(char32_t c);
std::size_t clamp_start(std::int64_t start, std::size_t n);
std::string trim_str(std::string_view s, bool start, bool end);
std::size_t arr_index(std::int64_t i, std::size_t n, bool* ok);
Array extract(const Array& a, std::int64_t start, std::int64_t len);
std::pair<std::int64_t, std::int64_t> range_start_len(const Value& r);

// Wraps a callback-using body so a failing callback ends the native call.
template <class F>
NativeResult guarded(F&& f) {
  try {
    return f();
  } catch (CallbackError& e) {
    return std::move(e.r);
  }
}

void register_core(Engine::Impl& e);
void register_time(Engine::Impl& e);
void register_math(Engine::Impl& e);
void register_strings(Engine::Impl& e);
void register_arrays(Engine::Impl& e);
void register_maps(Engine::Impl& e);
void register_blobs(Engine::Impl& e);
void register_fn_names(Engine::Impl& e);

// The size-limit unit of a kind: 0 string bytes, 1 array elements, 2 map
// entries, 3 BLOB bytes; -1 for the others.
inline int size_unit(Kind k) {
  switch (k) {
    case Kind::String: return 0;
    case Kind::Array: return 1;
    case Kind::Map: return 2;
    case Kind::Blob: return 3;
    default: return -1;
  }
}
// The limit of a unit (0 = unlimited) and the size error for it: the
// language's text for one value over its limit, or, with `whole`, the text
// naming the script's memory bound for values that pass it only together.
std::size_t size_limit(const Engine::Impl& e, int unit);
[[noreturn]] void throw_size_error(const Engine::Impl& e, int unit, Pos pos, bool whole = false);
// Throws the size error when `v` (a string, array, BLOB or map) is over its
// limit; `extra` counts what an operation is about to add.
void check_size(const Engine::Impl& e, const Value& v, Pos pos = {});
// The same for a value of kind `k` about to reach `n` bytes, elements or entries.
void check_size(const Engine::Impl& e, Kind k, std::uint64_t n, Pos pos = {});
std::expected<Value, EvalError> run_program(Engine::Impl& e, const Program& prog);

// Kinds signature packing: 4 bits per argument.
inline std::uint64_t kind_sig(const Value* args, std::size_t n) {
  std::uint64_t s = n;
  for (std::size_t i = 0; i < n && i < 15; ++i) s |= std::uint64_t(args[i].kind()) << (4 * (i + 1));
  return s;
}

// ---- the evaluator ----
enum class Flow : std::uint8_t { Normal, Break, Continue, Return };
struct FlowSignal {
  Flow f;
};
struct ExitSignal {
  Value v;
};

inline bool catchable(ErrorKind k) {
  return k != ErrorKind::Terminated && k != ErrorKind::StackOverflow && k != ErrorKind::DataTooLarge;
}

// Frames come from chunks that never move, so slot pointers stay valid
// while deeper calls push frames of their own.
class FrameStack {
 public:
  struct Mark {
    std::size_t chunk, used;
  };
  Mark mark() const { return {cur_, used_}; }
  [[gnu::always_inline]] Value* push(std::size_t n) {
    if (chunks_.empty()) add_chunk(n);
    if (used_ + n > caps_[cur_]) {
      ++cur_;
      if (cur_ == chunks_.size()) add_chunk(n);
      if (caps_[cur_] < n) {
        chunks_[cur_] = std::make_unique<Value[]>(n);
        caps_[cur_] = n;
      }
      used_ = 0;
    }
    Value* p = chunks_[cur_].get() + used_;
    used_ += n;
    return p;
  }
  // Every slot in use (and cleared ones beside them).
  template <class F>
  void each(F&& f) const {
    for (std::size_t c = 0; c < chunks_.size() && c <= cur_; ++c) {
      std::size_t n = c == cur_ ? used_ : caps_[c];
      for (std::size_t i = 0; i < n; ++i) f(chunks_[c][i]);
    }
  }
  void pop(Value* base, std::size_t n, Mark m) {
    for (std::size_t i = 0; i < n; ++i) base[i] = Value();
    cur_ = m.chunk;
    used_ = m.used;
  }

 private:
  void add_chunk(std::size_t n) {
    std::size_t cap = std::max<std::size_t>(n, 16384);
    chunks_.push_back(std::make_unique<Value[]>(cap));
    caps_.push_back(cap);
  }
  std::vector<std::unique_ptr<Value[]>> chunks_;
  std::vector<std::size_t> caps_;
  std::size_t cur_ = 0, used_ = 0;
};

// Small argument buffer: most calls have few arguments.
class ArgBuf {
 public:
  explicit ArgBuf(std::size_t n) : n_(n) {
    if (n > kInline) heap_.resize(n);
  }
  Value* data() { return n_ > kInline ? heap_.data() : inline_; }
  std::size_t size() const { return n_; }
  Value& operator[](std::size_t i) { return data()[i]; }

 private:
  static constexpr std::size_t kInline = 6;
  Value inline_[kInline];
  std::vector<Value> heap_;
  std::size_t n_;
};

std::string fmt_pos(Pos p);

class Interp final : public NativeContext {
 public:
  Interp(Engine::Impl& e, const Program& p);
  ~Interp();
  Value run(ModuleData* mod = nullptr);

  // ---- NativeContext ----
  NativeResult call_fn(const Value& fp, std::span<const Value> args) override;
  NativeResult call_fn_this(const Value& fp, Value& self, std::span<const Value> args) override;
  std::string_view fn_name() const override { return cur_name_; }
  int line() const override { return static_cast<int>(cur_pos_.line); }
  int position() const override { return static_cast<int>(cur_pos_.col); }
  Engine& engine() override { return *E.owner; }
  SizeRoom size_room(std::uint64_t could_elements, std::uint64_t could_bytes) override;
  [[noreturn]] void size_error(SizeUnit unit) override;

 private:
  Engine::Impl& E;
  const Program& P;
  FrameStack frames_;
  Value* slots_ = nullptr;
  Value* this_ptr_ = nullptr;
  int level_ = 0;
  std::uint64_t ops_ = 0;
  std::unordered_map<std::string, Value> globals_;
  Value flow_value_;
  std::string_view cur_name_;
  Pos cur_pos_;
  std::optional<ScriptError> pending_error_;
  const Program* cur_prog_ = nullptr;  // the program or eval text being run
  char* stack_limit_;
  // Variables of a caller reachable by name: f!(...) and eval(...).
  struct DynScope {
    Value* slots;
    const VisibleVars* names;
    const DynScope* parent;
  };
  const DynScope* dyn_ = nullptr;
  const DynScope* next_dyn_ = nullptr;  // handed to the next enter()
  // Variables an eval text defined at its top level live on in the scope of
  // the frame that called eval, found by name.
  struct EvalVar {
    const Value* frame;
    std::string name;
    Value v;
  };
  std::vector<std::unique_ptr<EvalVar>> eval_vars_;
  Value* eval_var(const Value* frame, std::string_view name) {
    for (auto it = eval_vars_.rbegin(); it != eval_vars_.rend(); ++it)
      if ((*it)->frame == frame && (*it)->name == name) return &(*it)->v;
    return nullptr;
  }
  void drop_eval_vars(const Value* frame) {
    std::erase_if(eval_vars_, [frame](const std::unique_ptr<EvalVar>& e) { return e->frame == frame; });
    while (!shadowed_.empty() && shadowed_.back().frame == frame) shadowed_.pop_back();
  }
  // A `let` of an eval text that reuses a name of the calling block shadows
  // it until that block ends: the old value comes back then.
  struct Shadowed {
    const Value* frame;
    Value* slot;
    Value old;
  };
  std::vector<Shadowed> shadowed_;
  bool scoped_state() const { return !eval_vars_.empty() || !shadowed_.empty(); }
  std::vector<std::shared_ptr<Program>> evals_;  // programs compiled by eval(), alive for closures
  // Imported modules by alias; a module function runs with its module's own.
  std::unordered_map<std::string, std::shared_ptr<ModuleData>> own_imports_;
  std::unordered_map<std::string, std::shared_ptr<ModuleData>>* imports_ = &own_imports_;

  // ---- closure cells ----
  // A closure stored in a variable it captures (`let f; f = || f.call()`)
  // forms a reference cycle. Every cell is tracked, and at the end of the
  // run the cells that only the script's own values still reach are
  // emptied, which frees the cycle.
  detail::CellRegistry cells_;

  void track_cell(const Value& cell) { cells_.add(static_cast<detail::SharedObj*>(cell.obj())); }

  void break_cycles();

  // ---- errors ----
  [[noreturn]] static void fail(ErrorKind k, std::string text, Pos pos);
  [[noreturn]] static void rt(std::string text, Pos pos) { fail(ErrorKind::Runtime, std::move(text), pos); }
  [[noreturn]] static void not_found(std::string_view name, const Value* args, std::size_t n, Pos pos);
  [[noreturn]] static void mismatch(std::string_view expected, const Value& got, Pos pos);

  // ---- size limits ----
  // Checked only when a limit is set. Each value is checked where it grows;
  // the script's data as a whole (every variable, nested values added up,
  // strings by their length) is measured again each time the script has
  // built an eighth of a limit since the last measurement.
  std::uint64_t growth_[4] = {0, 0, 0, 0};
  std::uint64_t budget_[4] = {0, 0, 0, 0};
  bool budget_set_ = false;
  // A module's top level runs on an interpreter of its own; the run keeps
  // one budget: growth counts at the outermost, a measurement takes in the
  // importers' data and every module loaded so far.
  Interp* importer_ = nullptr;
  // Values being built that no variable holds yet: a literal's items, a
  // call's arguments, a left operand while the right one is computed.
  struct Held {
    const Array* arr;
    const Map* map;
    const Value* vals;
    std::size_t n;
  };
  std::vector<Held> held_;
  struct Holding {
    Interp* I;
    Holding(Interp& in, Held h) : I(in.E.sized() ? &in : nullptr) {
      if (I) I->held_.push_back(h);
    }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
    ~Holding() {
      if (I) I->held_.pop_back();
    }
  };

  static std::uint64_t units(const Value& v) {
    switch (v.kind()) {
      case Kind::String: return v.as_string().size();
      case Kind::Array: return v.as_array().size();
      case Kind::Map: return v.as_map().size();
      case Kind::Blob: return v.as_blob().size();
      default: return 0;
    }
  }
  // A value just made: its own size counts as growth.
  void sized(const Value& v, Pos pos, const Value* also = nullptr) {
    if (E.sized()) [[unlikely]] {
      check_size(E, v, pos);
      int u = size_unit(v.kind());
      if (u >= 0) grew(u, units(v), pos, &v, also);
    }
  }
  // A value that was `before` units and may have grown in place.
  void sized_growth(const Value& v, std::uint64_t before, Pos pos) {
    if (E.sized()) [[unlikely]] {
      check_size(E, v, pos);
      int u = size_unit(v.kind());
      std::uint64_t now = units(v);
      if (u >= 0) grew(u, now > before ? now - before : 0, pos, &v);
    }
  }
  void grew(int u, std::uint64_t n, Pos pos, const Value* at_hand = nullptr, const Value* also = nullptr);
  void reset_budget();
  void audit(Pos pos, const Value* at_hand, const Value* also);
  // Adds up the run's data into `tot`; with `lim`, ends with the size error
  // as soon as a total passes its limit.
  void measure(std::uint64_t tot[4], const std::uint64_t* lim, Pos pos, const Value* at_hand, const Value* also);

  void tick(Pos pos) {
    ++ops_;
    if (E.progress) [[unlikely]] {
      if (E.progress(ops_)) fail(ErrorKind::Terminated, "Script terminated", pos);
    }
  }
  // The frame address, not the address of a local: under AddressSanitizer
  // locals may live on a separate fake stack.
  [[gnu::always_inline]] void check_stack(Pos pos) {
    auto* here = static_cast<char*>(__builtin_frame_address(0));
    if (here < stack_limit_) [[unlikely]]
      fail(ErrorKind::StackOverflow, "Stack overflow", pos);
  }

  // An integer variable or literal read without making a Value.
  [[gnu::always_inline]] bool peek_int(const Node* n, std::int64_t& out) const {
    const Value* v;
    if (n->k == NK::Local) {
      v = &slots_[static_cast<const LocalNode*>(n)->slot];
    } else if (n->k == NK::Const) {
      v = &static_cast<const ConstNode*>(n)->v;
    } else {
      return false;
    }
    if (!v->is_int()) return false;
    out = v->as_int();
    return true;
  }
  static bool int_compare(Op op, std::int64_t xi, std::int64_t yi) {
    switch (op) {
      case Op::Lt: return xi < yi;
      case Op::Le: return xi <= yi;
      case Op::Gt: return xi > yi;
      case Op::Ge: return xi >= yi;
      case Op::Eq: return xi == yi;
      default: return xi != yi;
    }
  }

  // Comparisons of integer variables and literals inline; the rest out of line.
  [[gnu::always_inline]] bool truthy(const Node* cond) {
    if (cond->k == NK::Binary) {
      auto* b = static_cast<const BinNode*>(cond);
      std::int64_t xi, yi;
      if (b->op >= Op::Eq && peek_int(b->a, xi) && peek_int(b->b, yi)) return int_compare(b->op, xi, yi);
    }
    return truthy_slow(cond);
  }
  [[gnu::noinline]] bool truthy_slow(const Node* cond);

  // ---- arithmetic ----
  static Value int_op(Op op, std::int64_t a, std::int64_t b, Pos pos);
  static std::optional<Value> float_op(Op op, double a, double b);

  template <class T>
  static Value compare(Op op, const T& a, const T& b) {
    switch (op) {
      case Op::Eq: return Value(a == b);
      case Op::Ne: return Value(a != b);
      case Op::Lt: return Value(a < b);
      case Op::Le: return Value(a <= b);
      case Op::Gt: return Value(a > b);
      case Op::Ge: return Value(a >= b);
      default: return Value();
    }
  }
  static bool is_cmp(Op op) { return op >= Op::Eq; }
  static void append_to_blob(Blob& r, const Value& b);

 public:
  static Value binop(Op op, const Value& a, const Value& b, Pos pos);

 private:
  // ---- indexing ----
  static std::int64_t norm_index(std::int64_t i, std::size_t n) { return i < 0 ? i + static_cast<std::int64_t>(n) : i; }

  static std::pair<std::size_t, std::size_t> span_of(const Value& r, std::size_t n);
  static std::pair<std::size_t, std::size_t> str_span_of(const Value& r, std::size_t n);
  static std::pair<std::int64_t, std::int64_t> bit_span(const Value& r, Pos pos);
  static std::uint64_t low_mask(std::int64_t len) {
    return len >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << len) - 1;
  }
  static std::int64_t bit_of(const Value& k, Pos pos);
  Value index_get(const Value& t, const Value& k, Pos pos);
  Value prop_get(const Value& t, const std::string& name, Pos pos);

  // ---- l-values ----
  struct Step {
    const Node* node;
    Value key;
  };

  Value* root_ptr(const Node* root);
  Value* dyn_lookup(const std::string& name);
  static bool is_lvalue_chain(const Node* n);
  const Node* collect(const Node* n, std::vector<Step>& steps);
  Value* navigate(Value* p, const std::vector<Step>& steps, std::size_t count, bool create, bool quiet);
  Value* map_slot(Map& m, std::string_view key, Pos pos);
  void apply(Value* p, Op op, Value rhs, Pos pos);
  void append_string(Value* p, const Value& rhs, Pos pos);
  void assign(const AssignNode* a);
  void assign_part(Value* p, const Value& key, Op op, Value rhs, Pos ipos, Pos apos);
  void assign_char(Value* p, const Value& key, Op op, Value rhs, Pos ipos, Pos apos);

  // ---- calls ----
  const Overload* find_native(std::string_view name, const Value* args, std::size_t n, CallCache* cache);
  Value invoke(const Overload* ov, std::string_view name, Value* args, std::size_t n, Pos pos);
  Value call_native(std::string_view name, Value* args, std::size_t n, Pos pos, bool method,
                    CallCache* cache = nullptr);

 public:
  Value call_fnptr(const Value& fp, Value* args, std::size_t n, Value* this_ptr, Pos pos);

 private:
  // A call of a script function by name: the arguments are evaluated
  // straight into the callee's frame.
  [[gnu::always_inline]] Value call_script_direct(const CallNode* c, const DynScope* dyn = nullptr) {
    const FnDef* f = c->script;
    std::size_t nslots = std::max<std::uint32_t>(f->nslots, 1);
    FrameStack::Mark mk = frames_.mark();
    Value* fr = frames_.push(nslots);
    struct Pending {
      Interp& I;
      Value* fr;
      std::size_t n;
      FrameStack::Mark mk;
      bool armed = true;
      ~Pending() {
        if (armed) I.frames_.pop(fr, n, mk);
      }
    } pending{*this, fr, nslots, mk};
    for (std::size_t i = 0; i < c->args.size(); ++i) fr[i] = get(c->args[i]);
    pending.armed = false;
    next_dyn_ = dyn;
    return enter(f, fr, nslots, mk, nullptr, c->pos, nullptr);
  }

  Value call_script(const FnDef* f, Value* args, std::size_t n, Value* this_ptr, Pos pos,
                    const std::vector<Value>* captured);
  Value enter(const FnDef* f, Value* fr, std::size_t nslots, FrameStack::Mark mk, Value* this_ptr, Pos pos,
              const std::vector<Value>* captured);

  // Script function calls stay on a short path; the rest is out of line.
  Value call(const CallNode* c) {
    if (c->script && !c->caller_scope) [[likely]]
      return call_script_direct(c);
    return call_other(c);
  }

  [[gnu::noinline]] Value call_other(const CallNode* c);
  Value call_in_scope(const CallNode* c);
  Value eval_text(const CallNode* c);
  void export_eval_vars(const Program& prog, Value* fr, Value* caller, const VisibleVars& visible);

  // ---- modules ----
  std::shared_ptr<ModuleData> load_module(const std::string& name, Pos pos);
  void exec_import(const ImportNode* im);
  ModuleData& imported(const std::string& alias, Pos pos);
  Value call_module(const CallNode* c);
  Value dispatch_method(const CallNode* c, Value* args, std::size_t n);
  bool captured_and_called_back(const Node* root, const Value* args, std::size_t n) const;
  Value call_on_copy(Value* p, Value* args, std::size_t n, const CallNode* c);
  static bool same_value(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    return a.kind() >= Kind::String ? a.obj() == b.obj() : a.equals(b);
  }

  Value method_call(const CallNode* c);
  Value* root_ptr_quiet(const Node* root);

  // ---- expressions ----
  // Leaves are read inline; everything else goes through eval().
  // The arguments from `from` on (argument i from the call's node i - skip);
  // those computed count while the later ones are.
  void eval_args(ArgBuf& args, const CallNode* c, std::size_t from, std::size_t skip) {
    std::size_t n = args.size();
    if (n < from + 2 || !E.sized()) {
      for (std::size_t i = from; i < n; ++i) args[i] = get(c->args[i - skip]);
      return;
    }
    Holding h(*this, {nullptr, nullptr, args.data(), n});
    for (std::size_t i = from; i < n; ++i) args[i] = get(c->args[i - skip]);
  }

  [[gnu::always_inline]] Value get(const Node* n) {
    if (n->k == NK::Local) {
      const Value& v = slots_[static_cast<const LocalNode*>(n)->slot];
      if (v.is_shared()) [[unlikely]]
        return v.shared_inner();
      return v;
    }
    if (n->k == NK::Const) return static_cast<const ConstNode*>(n)->v;
    if (n->k == NK::Binary) return eval_binary(static_cast<const BinNode*>(n));
    if (n->k == NK::Call) return call(static_cast<const CallNode*>(n));
    return eval(n);
  }

  // Kept small and separate from eval() so the hot arithmetic path does
  // not pay for eval()'s large frame.
  // Integer arithmetic and comparison without a call on the common paths.
  [[gnu::always_inline]] static Value int_arith(Op op, std::int64_t x, std::int64_t y, Pos pos) {
    std::int64_t r;
    switch (op) {
      case Op::Add:
        if (!__builtin_add_overflow(x, y, &r)) return Value(r);
        break;
      case Op::Sub:
        if (!__builtin_sub_overflow(x, y, &r)) return Value(r);
        break;
      case Op::Mul:
        if (!__builtin_mul_overflow(x, y, &r)) return Value(r);
        break;
      case Op::Lt:
      case Op::Le:
      case Op::Gt:
      case Op::Ge:
      case Op::Eq:
      case Op::Ne: return Value(int_compare(op, x, y));
      default: break;
    }
    return int_op(op, x, y, pos);
  }

  [[gnu::always_inline]] Value eval_binary(const BinNode* b) {
    std::int64_t pa, pb;
    if (peek_int(b->a, pa) && peek_int(b->b, pb)) [[likely]]
      return int_arith(b->op, pa, pb, b->pos);
    return eval_binary_slow(b);
  }
  [[gnu::noinline]] Value eval_binary_slow(const BinNode* b);
  Value eval(const Node* n);
  Flow body(const Node* b);
  bool loop_flow(Flow f, Value& out, Flow& ret);

  Flow exec_block(const ListNode* b, Value& out) {
    if (b->scoped) [[unlikely]]
      return exec_scoped(b, out);
    return exec_items(b, out);
  }

  [[gnu::noinline]] Flow exec_scoped(const ListNode* b, Value& out);
  Flow exec_items(const ListNode* b, Value& out);
  Flow exec(const Node* n, Value& out);
  static Value catch_value(const ScriptError& e);
  Flow exec_for(const ForNode* f, Value& out);
  Flow exec_switch(const SwitchNode* sw, Value& out);
  friend std::expected<Value, EvalError> qv_rhai::run_program(Engine::Impl& e, const Program& prog);
};

}  // namespace qv_rhai
