// Internal structures shared by lexer, parser, evaluator and library.
#pragma once

#include <cstdint>
#include <memory>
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
  FnDef* script = nullptr;  // resolved script function (arity == args.size())
  bool safe = false;        // ?.
  bool caller_scope = false;  // f!(...): the callee sees the caller's variables
  bool is_eval = false;       // eval(...)
  bool typed = false;         // some method of this name is bound to a `this` type
  VisibleVars visible;        // caller's variables by name (f!(...) and eval)
  std::string module;         // m::f(...): the alias of an imported module
  std::int64_t var_slot = -1; // a variable of the same name (may hold a function pointer)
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
std::shared_ptr<Program> parse_program(std::string_view src, const ParseLimits& limits,
                                       const Program* outer = nullptr);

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
// The limit of a unit (0 = unlimited) and the size error for it.
std::size_t size_limit(const Engine::Impl& e, int unit);
[[noreturn]] void throw_size_error(const Engine::Impl& e, int unit, Pos pos);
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

}  // namespace qv_rhai
