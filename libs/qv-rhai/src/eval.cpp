// Tree-walking evaluator over the slot-resolved tree.
#include <pthread.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <unordered_set>

#include "internal.hpp"

namespace qv_rhai {

namespace {

enum class Flow : std::uint8_t { Normal, Break, Continue, Return };
struct FlowSignal {
  Flow f;
};
struct ExitSignal {
  Value v;
};

bool catchable(ErrorKind k) {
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

std::string fmt_pos(Pos p) { return "line " + std::to_string(p.line) + ", position " + std::to_string(p.col); }

std::string arr_bounds_text(std::int64_t i, std::size_t n) {
  if (n == 0) return "Array index " + std::to_string(i) + " out of bounds: array is empty";
  return "Array index " + std::to_string(i) + " out of bounds: only " + std::to_string(n) +
         (n == 1 ? " element in array" : " elements in array");
}
std::string str_bounds_text(std::int64_t i, std::size_t n) {
  if (n == 0) return "String index " + std::to_string(i) + " out of bounds: string is empty";
  return "String index " + std::to_string(i) + " out of bounds: only " + std::to_string(n) +
         (n == 1 ? " character in string" : " characters in string");
}

class Interp final : public NativeContext {
 public:
  Interp(Engine::Impl& e, const Program& p) : E(e), P(p) {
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

  ~Interp() {
    globals_.clear();
    flow_value_ = Value();
    break_cycles();
  }

  // Runs the program's top level. For a module, its exported variables and
  // its own imports then go to `mod`.
  Value run(ModuleData* mod = nullptr) {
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

  // ---- NativeContext ----
  NativeResult call_fn(const Value& fp, std::span<const Value> args) override {
    if (!fp.is_fn_ptr()) return NativeResult::error("Function pointer expected, got " + std::string(fp.type_name()));
    try {
      std::vector<Value> a(args.begin(), args.end());
      return call_fnptr(fp, a.data(), a.size(), nullptr, cur_pos_);
    } catch (ScriptError& e) {
      std::string text = e.text;
      pending_error_ = std::move(e);
      return NativeResult::error(text);
    } catch (ExitSignal& x) {
      return NativeResult::exit(std::move(x.v));
    }
  }
  NativeResult call_fn_this(const Value& fp, Value& self, std::span<const Value> args) override {
    if (!fp.is_fn_ptr()) return NativeResult::error("Function pointer expected, got " + std::string(fp.type_name()));
    try {
      std::vector<Value> a(args.begin(), args.end());
      return call_fnptr(fp, a.data(), a.size(), &self, cur_pos_);
    } catch (ScriptError& e) {
      std::string text = e.text;
      pending_error_ = std::move(e);
      return NativeResult::error(text);
    } catch (ExitSignal& x) {
      return NativeResult::exit(std::move(x.v));
    }
  }
  std::string_view fn_name() const override { return cur_name_; }
  int line() const override { return static_cast<int>(cur_pos_.line); }
  int position() const override { return static_cast<int>(cur_pos_.col); }
  Engine& engine() override { return *E.owner; }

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

  void break_cycles() {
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

  // ---- errors ----
  [[noreturn]] static void fail(ErrorKind k, std::string text, Pos pos) {
    Value v(text);
    std::string_view et = engine_error_type(k, text);
    throw ScriptError{k, std::move(v), std::move(text), pos, {}, et};
  }
  [[noreturn]] static void rt(std::string text, Pos pos) { fail(ErrorKind::Runtime, std::move(text), pos); }
  [[noreturn]] static void not_found(std::string_view name, const Value* args, std::size_t n, Pos pos) {
    std::string s = "Function not found: " + std::string(name) + " (";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ", ";
      s += args[i].type_name();
    }
    s += ")";
    fail(ErrorKind::FunctionNotFound, s, pos);
  }
  [[noreturn]] static void mismatch(std::string_view expected, const Value& got, Pos pos) {
    fail(ErrorKind::TypeMismatch,
         "Data type incorrect: " + std::string(got.type_name()) + " (expecting " + std::string(expected) + ")", pos);
  }

  // ---- size limits ----
  // Checked only when a limit is set. Each value is checked where it grows;
  // the script's data as a whole (every variable, nested values added up,
  // strings by their length) is measured again each time the script has
  // built an eighth of a limit since the last measurement.
  std::uint64_t growth_[4] = {0, 0, 0, 0};
  std::uint64_t budget_[4] = {0, 0, 0, 0};
  bool budget_set_ = false;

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
  void grew(int u, std::uint64_t n, Pos pos, const Value* at_hand = nullptr, const Value* also = nullptr) {
    if (!budget_set_) reset_budget();
    growth_[u] += n;
    bool due = false;
    for (int i = 0; i < 4; ++i) {
      growth_[i] += detail::copied_units[i];
      detail::copied_units[i] = 0;
      if (growth_[i] >= budget_[i]) due = true;
    }
    if (due) audit(pos, at_hand, also);
  }
  // The next measurement after an eighth of a limit: the data can pass a
  // limit by that much at most, and measuring costs a bounded multiple of
  // what was built.
  void reset_budget() {
    budget_set_ = true;
    for (int i = 0; i < 4; ++i) {
      growth_[i] = 0;
      std::uint64_t lim = size_limit(E, i);
      budget_[i] = lim == 0 ? ~std::uint64_t(0) : lim / 8 + 1;
    }
  }
  // Adds up everything the script holds; shared values count each time they
  // are held (as the language counts them), a closure cell once.
  void audit(Pos pos, const Value* at_hand, const Value* also) {
    std::uint64_t tot[4] = {0, 0, 0, 0};
    std::uint64_t lim[4];
    for (int i = 0; i < 4; ++i) lim[i] = size_limit(E, i);
    std::unordered_set<const detail::Obj*> cells;
    std::vector<const Value*> todo;
    auto add = [&](int u, std::uint64_t n) {
      tot[u] += n;
      if (lim[u] && tot[u] > lim[u]) throw_size_error(E, u, pos);
    };
    auto walk = [&](const Value& root) {
      if (root.kind() < Kind::String) return;
      todo.push_back(&root);
      while (!todo.empty()) {
        const Value* v = todo.back();
        todo.pop_back();
        switch (v->kind()) {
          case Kind::String: add(0, v->as_string().size()); break;
          case Kind::Blob: add(3, v->as_blob().size()); break;
          case Kind::Array:
            add(1, v->as_array().size());
            for (auto& x : v->as_array())
              if (x.kind() >= Kind::String) todo.push_back(&x);
            break;
          case Kind::Map:
            add(2, v->as_map().size());
            for (auto& [k, x] : v->as_map()) {
              add(0, k.size());
              if (x.kind() >= Kind::String) todo.push_back(&x);
            }
            break;
          case Kind::FnPtr: {
            auto& d = v->as_fn_ptr();
            add(1, d.curried.size() + d.captured.size());
            for (auto& x : d.curried) todo.push_back(&x);
            for (auto& x : d.captured) todo.push_back(&x);
            break;
          }
          case Kind::Shared:
            if (cells.insert(v->obj()).second) todo.push_back(&v->shared_inner());
            break;
          default: break;
        }
      }
    };
    frames_.each([&](const Value& v) { walk(v); });
    for (auto& [k, v] : globals_) walk(v);
    for (auto& ev : eval_vars_) walk(ev->v);
    for (auto& sh : shadowed_) walk(sh.old);
    walk(flow_value_);
    if (at_hand) walk(*at_hand);
    if (also) walk(*also);
    reset_budget();
  }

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
  [[gnu::noinline]] bool truthy_slow(const Node* cond) {
    if (cond->k == NK::Binary) {
      auto* b = static_cast<const BinNode*>(cond);
      if (b->op >= Op::Eq) {
        Value x = get(b->a);
        Value y = get(b->b);
        if (x.is_int() && y.is_int()) return int_compare(b->op, x.as_int(), y.as_int());
        Value c = binop(b->op, x, y, b->pos);
        if (!c.is_bool()) mismatch("bool", c, cond->pos);
        return c.as_bool();
      }
    }
    Value c = eval(cond);
    if (!c.is_bool()) mismatch("bool", c, cond->pos);
    return c.as_bool();
  }

  // ---- arithmetic ----
  static Value int_op(Op op, std::int64_t a, std::int64_t b, Pos pos) {
    std::int64_t r;
    auto txt = [&](std::string_view name, std::string_view sym) {
      return std::string(name) + ": " + std::to_string(a) + " " + std::string(sym) + " " + std::to_string(b);
    };
    switch (op) {
      case Op::Add:
        if (__builtin_add_overflow(a, b, &r)) rt(txt("Addition overflow", "+"), pos);
        return Value(r);
      case Op::Sub:
        if (__builtin_sub_overflow(a, b, &r)) rt(txt("Subtraction overflow", "-"), pos);
        return Value(r);
      case Op::Mul:
        if (__builtin_mul_overflow(a, b, &r)) rt(txt("Multiplication overflow", "*"), pos);
        return Value(r);
      case Op::Div:
        if (b == 0) rt(txt("Division by zero", "/"), pos);
        if (a == std::numeric_limits<std::int64_t>::min() && b == -1) rt(txt("Division overflow", "/"), pos);
        return Value(a / b);
      case Op::Mod:
        if (b == 0 || (a == std::numeric_limits<std::int64_t>::min() && b == -1))
          rt(txt("Modulo division by zero or overflow", "%"), pos);
        return Value(a % b);
      case Op::Pow: {
        if (b < 0) rt(txt("Integer raised to a negative power", "**"), pos);
        std::int64_t result = 1, base = a;
        std::int64_t e = b;
        while (e > 0) {
          if (e & 1) {
            if (__builtin_mul_overflow(result, base, &result)) rt(txt("Exponential overflow", "**"), pos);
          }
          e >>= 1;
          if (e > 0 && __builtin_mul_overflow(base, base, &base)) rt(txt("Exponential overflow", "**"), pos);
        }
        return Value(result);
      }
      case Op::Shl:
      case Op::Shr: {
        // A negative amount shifts the other way.
        bool left = (op == Op::Shl) == (b >= 0);
        if (b < -63 || b > 63) rt(txt(op == Op::Shl ? "Left-shift overflow" : "Right-shift overflow", op_text(op)), pos);
        std::int64_t n = b < 0 ? -b : b;
        if (left) return Value(static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << n));
        return Value(a >> n);
      }
      case Op::BitAnd: return Value(a & b);
      case Op::BitOr: return Value(a | b);
      case Op::BitXor: return Value(a ^ b);
      case Op::Eq: return Value(a == b);
      case Op::Ne: return Value(a != b);
      case Op::Lt: return Value(a < b);
      case Op::Le: return Value(a <= b);
      case Op::Gt: return Value(a > b);
      case Op::Ge: return Value(a >= b);
      case Op::None: break;
    }
    return Value();
  }

  static std::optional<Value> float_op(Op op, double a, double b) {
    switch (op) {
      case Op::Add: return Value(a + b);
      case Op::Sub: return Value(a - b);
      case Op::Mul: return Value(a * b);
      case Op::Div: return Value(a / b);
      case Op::Mod: return Value(std::fmod(a, b));
      case Op::Pow: return Value(std::pow(a, b));
      case Op::Eq: return Value(a == b);
      case Op::Ne: return Value(a != b);
      // Plain IEEE ordering: a fixed epsilon would make every comparison
      // of small magnitudes (1e-19 < 1e-18) wrong.
      case Op::Lt: return Value(a < b);
      case Op::Le: return Value(a <= b);
      case Op::Gt: return Value(a > b);
      case Op::Ge: return Value(a >= b);
      default: return std::nullopt;
    }
  }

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
  // blob + blob, blob + byte, blob + char (its UTF-8 bytes)
  static void append_to_blob(Blob& r, const Value& b) {
    if (b.is_blob()) {
      r.insert(r.end(), b.as_blob().begin(), b.as_blob().end());
    } else if (b.is_int()) {
      r.push_back(static_cast<std::uint8_t>(b.as_int()));
    } else {
      std::string bytes;
      utf8_append(bytes, b.as_char());
      r.insert(r.end(), bytes.begin(), bytes.end());
    }
  }

 public:
  static Value binop(Op op, const Value& a, const Value& b, Pos pos) {
    Kind ka = a.kind(), kb = b.kind();
    if (ka == Kind::Int && kb == Kind::Int) [[likely]]
      return int_op(op, a.as_int(), b.as_int(), pos);
    bool na = ka == Kind::Int || ka == Kind::Float, nb = kb == Kind::Int || kb == Kind::Float;
    if (na && nb) {
      double x = ka == Kind::Int ? static_cast<double>(a.as_int()) : a.as_float();
      double y = kb == Kind::Int ? static_cast<double>(b.as_int()) : b.as_float();
      if (auto r = float_op(op, x, y)) return *r;
      not_found(op_text(op), std::array<Value, 2>{a, b}.data(), 2, pos);
    }
    if (op == Op::Add) {
      if (ka == Kind::String || kb == Kind::String || (ka == Kind::Char && kb == Kind::Char)) {
        std::string s;
        if (ka == Kind::String) {
          // Room for what usually follows; a short result stays in the
          // string's own buffer (one allocation for the value, none for the text).
          if (a.as_string().size() > 8) s.reserve(a.as_string().size() + 16);
          s = a.as_string();
        } else {
          s = a.to_display();
        }
        if (kb == Kind::String) {
          s += b.as_string();
        } else if (kb == Kind::Int) {
          // "key" + i, the common case, without the general display path
          char buf[24];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, b.as_int());
          s.append(buf, end);
        } else {
          s += b.to_display();
        }
        return Value(std::move(s));
      }
      if (ka == Kind::Array && kb == Kind::Array) {
        Array r = a.as_array();
        r.insert(r.end(), b.as_array().begin(), b.as_array().end());
        return Value(std::move(r));
      }
      if (ka == Kind::Map && kb == Kind::Map) {
        Map r = a.as_map();
        for (auto& [k, v] : b.as_map()) r.insert_or_assign(k, v);
        return Value(std::move(r));
      }
    }
    if (is_cmp(op)) {
      if (ka == Kind::String && kb == Kind::String) return compare(op, a.as_string(), b.as_string());
      if (ka == Kind::Char && kb == Kind::Char) return compare(op, a.as_char(), b.as_char());
      if (ka == Kind::Bool && kb == Kind::Bool) return compare(op, a.as_bool(), b.as_bool());
      if (ka == Kind::Timestamp && kb == Kind::Timestamp) return compare(op, a.as_int(), b.as_int());
      if ((ka == Kind::String && kb == Kind::Char) || (ka == Kind::Char && kb == Kind::String)) {
        std::string x = a.to_display(), y = b.to_display();
        return compare(op, x, y);
      }
      if (op == Op::Eq) return Value(a.equals(b));
      if (op == Op::Ne) return Value(!a.equals(b));
      // Ordering values of different or unordered kinds is false.
      return Value(false);
    }
    if (ka == Kind::Bool && kb == Kind::Bool) {
      if (op == Op::BitAnd) return Value(a.as_bool() && b.as_bool());
      if (op == Op::BitOr) return Value(a.as_bool() || b.as_bool());
      if (op == Op::BitXor) return Value(a.as_bool() != b.as_bool());
    }
    if (ka == Kind::Timestamp && kb == Kind::Timestamp && op == Op::Sub)
      return Value(static_cast<double>(a.as_int() - b.as_int()) / 1e9);
    if (ka == Kind::Timestamp && (kb == Kind::Int || kb == Kind::Float) && (op == Op::Add || op == Op::Sub)) {
      double secs = kb == Kind::Int ? static_cast<double>(b.as_int()) : b.as_float();
      double ns = secs * 1e9;
      if (!(std::fabs(ns) < 9.2e18)) rt("Timestamp overflow", pos);
      std::int64_t d = static_cast<std::int64_t>(ns), r;
      if (op == Op::Sub ? __builtin_sub_overflow(a.as_int(), d, &r) : __builtin_add_overflow(a.as_int(), d, &r))
        rt("Timestamp overflow", pos);
      return Value::timestamp(r);
    }
    if (ka == Kind::String && op == Op::Sub && (kb == Kind::String || kb == Kind::Char)) {
      // Removes every occurrence of the text or character.
      std::string pat = b.to_display();
      std::string_view src = a.as_string();
      if (pat.empty()) return a;
      std::string out;
      std::size_t i = 0;
      for (;;) {
        std::size_t f = src.find(pat, i);
        if (f == std::string_view::npos) break;
        out.append(src.substr(i, f - i));
        i = f + pat.size();
      }
      out.append(src.substr(i));
      return Value(std::move(out));
    }
    if (ka == Kind::Blob && op == Op::Add && (kb == Kind::Blob || kb == Kind::Int || kb == Kind::Char)) {
      Blob r = a.as_blob();
      append_to_blob(r, b);
      return Value::blob(std::move(r));
    }
    Value args[2] = {a, b};
    not_found(op_text(op), args, 2, pos);
  }

 private:
  // ---- indexing ----
  static std::int64_t norm_index(std::int64_t i, std::size_t n) {
    return i < 0 ? i + static_cast<std::int64_t>(n) : i;
  }

  // Character or element span [lo, hi) of a range index, clamped to n.
  static std::pair<std::size_t, std::size_t> span_of(const Value& r, std::size_t n) {
    auto rv = r.as_range();
    std::int64_t lo = std::max<std::int64_t>(rv.start, 0);
    std::int64_t hi = rv.end;
    if (rv.inclusive && hi < std::numeric_limits<std::int64_t>::max()) ++hi;
    hi = std::min<std::int64_t>(hi, static_cast<std::int64_t>(n));
    lo = std::min<std::int64_t>(lo, static_cast<std::int64_t>(n));
    if (hi < lo) hi = lo;
    return {static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)};
  }
  // The same for a string, where a negative bound counts from the end
  // (s[1..-1] drops the first and the last character). An inclusive range
  // whose end is not past its start is empty, as the language has it
  // ("hello"[1..=-4] is ""); an open one (s[2..=]) runs to the end.
  static std::pair<std::size_t, std::size_t> str_span_of(const Value& r, std::size_t n) {
    auto rv = r.as_range();
    std::int64_t sn = static_cast<std::int64_t>(n);
    std::int64_t lo = rv.start < 0 ? std::max<std::int64_t>(rv.start + sn, 0) : rv.start;
    std::int64_t hi = rv.end < 0 ? rv.end + sn : rv.end;
    if (rv.inclusive && hi != std::numeric_limits<std::int64_t>::max() && hi <= lo) hi = lo - 1;
    return span_of(Value::range(lo, hi, rv.inclusive), n);
  }
  // Bit span [lo, lo + len) of a range index on an integer.
  static std::pair<std::int64_t, std::int64_t> bit_span(const Value& r, Pos pos) {
    auto rv = r.as_range();
    std::int64_t lo = rv.start;
    if (lo < 0 || lo >= 64)
      fail(ErrorKind::IndexOutOfBounds, "Bit-field index " + std::to_string(lo) + " out of bounds: only 64 bits in number", pos);
    std::int64_t hi = rv.end;
    if (rv.inclusive && hi < std::numeric_limits<std::int64_t>::max()) ++hi;
    hi = std::min<std::int64_t>(hi, 64);
    return {lo, hi > lo ? hi - lo : 0};
  }
  static std::uint64_t low_mask(std::int64_t len) { return len >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << len) - 1; }
  static std::int64_t bit_of(const Value& k, Pos pos) {
    std::int64_t b = norm_index(k.as_int(), 64);
    if (b < 0 || b >= 64)
      fail(ErrorKind::IndexOutOfBounds, "Bit-field index " + std::to_string(k.as_int()) + " out of bounds: only 64 bits in number", pos);
    return b;
  }

  Value index_get(const Value& t, const Value& k, Pos pos) {
    if (k.is_range()) {
      switch (t.kind()) {
        case Kind::String: {
          auto [lo, hi] = str_span_of(k, t.char_count());
          std::string_view s = t.as_string();
          std::size_t b = utf8_offset(s, lo), e = utf8_offset(s, hi);
          return Value(s.substr(b, e - b));
        }
        case Kind::Array: {
          auto [lo, hi] = span_of(k, t.as_array().size());
          return Value(Array(t.as_array().begin() + static_cast<std::ptrdiff_t>(lo),
                             t.as_array().begin() + static_cast<std::ptrdiff_t>(hi)));
        }
        case Kind::Blob: {
          auto [lo, hi] = span_of(k, t.as_blob().size());
          return Value::blob(Blob(t.as_blob().begin() + static_cast<std::ptrdiff_t>(lo),
                                  t.as_blob().begin() + static_cast<std::ptrdiff_t>(hi)));
        }
        case Kind::Int: {
          auto [lo, len] = bit_span(k, pos);
          return Value(static_cast<std::int64_t>((static_cast<std::uint64_t>(t.as_int()) >> lo) & low_mask(len)));
        }
        default: break;
      }
    }
    switch (t.kind()) {
      case Kind::Blob: {
        if (!k.is_int()) mismatch("i64", k, pos);
        auto& b = t.as_blob();
        std::int64_t i = norm_index(k.as_int(), b.size());
        if (i < 0 || i >= static_cast<std::int64_t>(b.size()))
          fail(ErrorKind::IndexOutOfBounds, arr_bounds_text(k.as_int(), b.size()), pos);
        return Value(static_cast<std::int64_t>(b[static_cast<std::size_t>(i)]));
      }
      case Kind::Array: {
        if (!k.is_int()) mismatch("i64", k, pos);
        auto& a = t.as_array();
        std::int64_t i = norm_index(k.as_int(), a.size());
        if (i < 0 || i >= static_cast<std::int64_t>(a.size()))
          fail(ErrorKind::IndexOutOfBounds, arr_bounds_text(k.as_int(), a.size()), pos);
        return a[static_cast<std::size_t>(i)];
      }
      case Kind::Map: {
        if (!k.is_string() && !k.is_char()) mismatch("string", k, pos);
        auto& m = t.as_map();
        auto it = k.is_string() ? m.find(k.as_string()) : m.find(k.to_display());
        return it == m.end() ? Value() : it->second;
      }
      case Kind::String: {
        if (!k.is_int()) mismatch("i64", k, pos);
        std::string_view s = t.as_string();
        std::size_t n = t.char_count();
        std::int64_t i = norm_index(k.as_int(), n);
        if (i < 0 || i >= static_cast<std::int64_t>(n))
          fail(ErrorKind::IndexOutOfBounds, str_bounds_text(k.as_int(), n), pos);
        std::size_t off = n == s.size() ? static_cast<std::size_t>(i) : utf8_offset(s, static_cast<std::size_t>(i));
        return Value(utf8_next(s, off));
      }
      case Kind::Int: {
        if (!k.is_int()) mismatch("i64", k, pos);
        return Value(((t.as_int() >> bit_of(k, pos)) & 1) != 0);
      }
      default: {
        Value args[2] = {t, k};
        not_found("index$get$", args, 2, pos);
      }
    }
  }

  Value prop_get(const Value& t, const std::string& name, Pos pos) {
    if (t.is_map()) {
      auto& m = t.as_map();
      auto it = m.find(name);
      return it == m.end() ? Value() : it->second;
    }
    if (t.is_fn_ptr()) {
      if (name == "name") return Value(t.as_fn_ptr().name);
      if (name == "is_anonymous") return Value(t.as_fn_ptr().closure != nullptr);
    }
    // A property of another kind is a getter: the function of that name.
    Value arg = t;
    return call_native(name, &arg, 1, pos, true);
  }

  // ---- l-values ----
  struct Step {
    const Node* node;
    Value key;
  };

  // Root storage of an assignable chain (a variable or `this`).
  Value* root_ptr(const Node* root) {
    if (root->k == NK::Local) {
      Value* p = &slots_[static_cast<const LocalNode*>(root)->slot];
      return p->is_shared() ? &p->shared_inner() : p;
    }
    if (root->k == NK::This) {
      if (!this_ptr_) fail(ErrorKind::VariableNotFound, "'this' not bound", root->pos);
      return this_ptr_;
    }
    if (root->k == NK::Unresolved) {
      auto& name = static_cast<const NameNode*>(root)->name;
      if (Value* p = dyn_lookup(name)) return p;
      fail(ErrorKind::VariableNotFound, "Variable not found: " + name, root->pos);
    }
    return nullptr;
  }

  Value* dyn_lookup(const std::string& name) {
    if (!eval_vars_.empty()) [[unlikely]]
      if (Value* p = eval_var(slots_, name)) return p;
    for (const DynScope* d = dyn_; d; d = d->parent) {
      for (auto it = d->names->rbegin(); it != d->names->rend(); ++it) {
        if (it->first == name) {
          Value* p = &d->slots[it->second];
          return p->is_shared() ? &p->shared_inner() : p;
        }
      }
      if (!eval_vars_.empty()) [[unlikely]]
        if (Value* p = eval_var(d->slots, name)) return p;
    }
    return nullptr;
  }

  static bool is_lvalue_chain(const Node* n) {
    while (n->k == NK::Index || n->k == NK::Prop) {
      n = n->k == NK::Index ? static_cast<const IndexNode*>(n)->target : static_cast<const PropNode*>(n)->target;
    }
    return n->k == NK::Local || n->k == NK::This || n->k == NK::Unresolved;
  }

  // Evaluates the keys of a chain (left to right) without touching storage.
  const Node* collect(const Node* n, std::vector<Step>& steps) {
    if (n->k == NK::Index) {
      auto* in = static_cast<const IndexNode*>(n);
      const Node* root = collect(in->target, steps);
      steps.push_back({n, eval(in->index)});
      return root;
    }
    if (n->k == NK::Prop) {
      auto* pn = static_cast<const PropNode*>(n);
      const Node* root = collect(pn->target, steps);
      steps.push_back({n, Value()});
      return root;
    }
    return n;
  }

  // Walks the chain; returns null when `quiet` and a step is missing.
  Value* navigate(Value* p, const std::vector<Step>& steps, std::size_t count, bool create, bool quiet) {
    for (std::size_t s = 0; s < count && p; ++s) {
      const Step& st = steps[s];
      if (st.node->k == NK::Prop) {
        auto* pn = static_cast<const PropNode*>(st.node);
        if (!p->is_map()) {
          if (quiet) return nullptr;
          Value args[1] = {*p};
          not_found(pn->name, args, 1, pn->pos);
        }
        Map& m = p->map_mut();
        if (!create) {
          auto it = m.find(pn->name);
          if (it == m.end()) return nullptr;
          p = &it->second;
        } else {
          p = map_slot(m, pn->name, pn->pos);
        }
      } else {
        const Value& k = st.key;
        Pos pos = st.node->pos;
        if (p->is_array()) {
          if (!k.is_int()) {
            if (quiet) return nullptr;
            mismatch("i64", k, pos);
          }
          Array& a = p->array_mut();
          std::int64_t i = norm_index(k.as_int(), a.size());
          if (i < 0 || i >= static_cast<std::int64_t>(a.size())) {
            if (quiet) return nullptr;
            fail(ErrorKind::IndexOutOfBounds, arr_bounds_text(k.as_int(), a.size()), pos);
          }
          p = &a[static_cast<std::size_t>(i)];
        } else if (p->is_map()) {
          if (!k.is_string()) {
            if (quiet) return nullptr;
            mismatch("string", k, pos);
          }
          Map& m = p->map_mut();
          if (!create) {
            auto it = m.find(k.as_string());
            if (it == m.end()) return nullptr;
            p = &it->second;
          } else {
            p = map_slot(m, k.as_string(), pos);
          }
        } else {
          if (quiet) return nullptr;
          Value args[2] = {*p, k};
          not_found("index$set$", args, 2, pos);
        }
      }
    }
    return p;
  }

  // The entry of `key`, made (unit) when missing: one search either way.
  Value* map_slot(Map& m, std::string_view key, Pos pos) {
    auto it = m.lower_bound(key);
    if (it != m.end() && it->first == key) return &it->second;
    if (E.sized()) [[unlikely]]
      check_size(E, Kind::Map, m.size() + 1, pos);
    it = m.emplace_hint(it, std::string(key), Value());
    if (E.sized()) [[unlikely]] {
      grew(0, key.size(), pos);
      grew(2, 1, pos);
    }
    return &it->second;
  }

  void apply(Value* p, Op op, Value rhs, Pos pos) {
    if (op == Op::None) {
      *p = std::move(rhs);
      return;
    }
    std::uint64_t before = E.sized() ? units(*p) : 0;
    if (op == Op::Add) {
      if (p->is_blob() && (rhs.is_blob() || rhs.is_int() || rhs.is_char())) {
        if (rhs.is_blob() && rhs.obj() == p->obj()) rhs = Value::blob(Blob(rhs.as_blob()));
        append_to_blob(p->blob_mut(), rhs);
        sized_growth(*p, before, pos);
        return;
      }
      if (p->is_string() && (rhs.is_string() || rhs.is_char() || (!rhs.is_array() && !rhs.is_map()))) {
        append_string(p, rhs, pos);
        return;
      }
      if (p->is_array()) {
        Array& a = p->array_mut();
        if (rhs.is_array()) {
          const Array& b = rhs.as_array();
          if (&a == &b) {
            Array copy = b;
            a.insert(a.end(), copy.begin(), copy.end());
          } else {
            a.insert(a.end(), b.begin(), b.end());
          }
        } else {
          a.push_back(std::move(rhs));
        }
        sized_growth(*p, before, pos);
        return;
      }
      if (p->is_map() && rhs.is_map()) {
        Map src = rhs.as_map();
        Map& m = p->map_mut();
        for (auto& [k, v] : src) m.insert_or_assign(k, v);
        sized_growth(*p, before, pos);
        return;
      }
    }
    *p = binop(op, *p, rhs, pos);
    sized(*p, pos);
  }

  // s += x. A string only this variable holds grows in its own buffer, also
  // when x is the same string (s += s), so repeated appends cost amortised
  // copying only.
  void append_string(Value* p, const Value& rhs, Pos pos) {
    std::string tmp;
    std::string_view add = rhs.is_string() ? rhs.as_string() : std::string_view(tmp = rhs.to_display());
    if (E.sized()) [[unlikely]] {
      check_size(E, Kind::String, std::uint64_t(p->as_string().size()) + add.size(), pos);
      grew(0, add.size(), pos, p);
    }
    auto* so = static_cast<detail::StrObj*>(p->obj());
    bool self = rhs.is_string() && rhs.obj() == p->obj();
    if (so->refs == 1 + (self ? 1u : 0u)) {
      std::int64_t nc = so->nchars;
      std::int64_t addc = self ? nc : -1;
      std::string& s = so->s;
      if (self) {
        s.append(s);
      } else {
        s.append(add);
      }
      so->nchars = (nc >= 0 && addc >= 0) ? nc + addc : -1;
      return;
    }
    p->string_mut() += add;
  }

  void assign(const AssignNode* a) {
    Value rhs = get(a->rhs);
    const Node* l = a->lhs;
    if (l->k == NK::Local) {
      Value* p = &slots_[static_cast<const LocalNode*>(l)->slot];
      if (p->is_shared()) p = &p->shared_inner();
      if (a->op == Op::None) {
        *p = std::move(rhs);
      } else if (p->is_int() && rhs.is_int()) {
        std::int64_t r;
        if (a->op == Op::Add && !__builtin_add_overflow(p->as_int(), rhs.as_int(), &r)) [[likely]] {
          *p = Value(r);
          return;
        }
        *p = int_op(a->op, p->as_int(), rhs.as_int(), a->pos);
      } else {
        apply(p, a->op, std::move(rhs), a->pos);
      }
      return;
    }
    if (l->k == NK::Index) {
      auto* in = static_cast<const IndexNode*>(l);
      // Fast path: arr[i] = v on a variable.
      if (in->target->k == NK::Local) {
        Value key = get(in->index);
        Value* p = &slots_[static_cast<const LocalNode*>(in->target)->slot];
        if (p->is_shared()) p = &p->shared_inner();
        if (p->is_array() && key.is_int()) {
          Array& arr = array_mut_fast(*p);
          std::int64_t i = norm_index(key.as_int(), arr.size());
          if (i < 0 || i >= static_cast<std::int64_t>(arr.size()))
            fail(ErrorKind::IndexOutOfBounds, arr_bounds_text(key.as_int(), arr.size()), in->pos);
          if (a->op == Op::None) {
            arr[static_cast<std::size_t>(i)] = std::move(rhs);
          } else {
            apply(&arr[static_cast<std::size_t>(i)], a->op, std::move(rhs), a->pos);
          }
          return;
        }
        if (p->is_string() || p->is_int() || p->is_blob()) {
          assign_part(p, key, a->op, std::move(rhs), in->pos, a->pos);
          return;
        }
        if (p->is_map() && key.is_string()) {
          apply(map_slot(p->map_mut(), key.as_string(), in->pos), a->op, std::move(rhs), a->pos);
          return;
        }
        std::vector<Step> steps{{l, std::move(key)}};
        apply(navigate(p, steps, 1, true, false), a->op, std::move(rhs), a->pos);
        return;
      }
    }
    if (l->k == NK::This) {
      apply(root_ptr(l), a->op, std::move(rhs), a->pos);
      return;
    }
    std::vector<Step> steps;
    const Node* root = collect(l, steps);
    Value* base = root_ptr(root);
    if (!base) fail(ErrorKind::Runtime, "Assignment to an unsupported target", a->pos);
    if (steps.empty()) {
      apply(base, a->op, std::move(rhs), a->pos);
      return;
    }
    Value* parent = navigate(base, steps, steps.size() - 1, true, false);
    if (steps.back().node->k == NK::Index && (parent->is_string() || parent->is_int() || parent->is_blob())) {
      assign_part(parent, steps.back().key, a->op, std::move(rhs), steps.back().node->pos, a->pos);
      return;
    }
    Value* p = navigate(parent, std::vector<Step>{steps.back()}, 1, true, false);
    apply(p, a->op, std::move(rhs), a->pos);
  }

  // Assignment to a part of a value held in place: a character or a slice
  // of a string, a bit or a bit field of an integer, a byte of a BLOB.
  void assign_part(Value* p, const Value& key, Op op, Value rhs, Pos ipos, Pos apos) {
    if (op != Op::None) rhs = binop(op, index_get(*p, key, ipos), rhs, apos);
    if (p->is_int()) {
      std::uint64_t x = static_cast<std::uint64_t>(p->as_int());
      if (key.is_range()) {
        auto [lo, len] = bit_span(key, ipos);
        if (!rhs.is_int()) mismatch("i64", rhs, apos);
        std::uint64_t m = low_mask(len) << lo;
        x = (x & ~m) | ((static_cast<std::uint64_t>(rhs.as_int()) << lo) & m);
      } else {
        if (!key.is_int()) mismatch("i64", key, ipos);
        std::uint64_t m = std::uint64_t(1) << bit_of(key, ipos);
        if (!rhs.is_bool()) mismatch("bool", rhs, apos);
        x = rhs.as_bool() ? x | m : x & ~m;
      }
      *p = Value(static_cast<std::int64_t>(x));
      return;
    }
    if (p->is_blob()) {
      if (!key.is_int()) mismatch("i64", key, ipos);
      if (!rhs.is_int()) mismatch("i64", rhs, apos);
      std::size_t n = p->as_blob().size();
      std::int64_t i = norm_index(key.as_int(), n);
      if (i < 0 || i >= static_cast<std::int64_t>(n))
        fail(ErrorKind::IndexOutOfBounds, arr_bounds_text(key.as_int(), n), ipos);
      p->blob_mut()[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rhs.as_int());
      return;
    }
    if (key.is_range()) {
      auto [lo, hi] = str_span_of(key, p->char_count());
      if (!rhs.is_string() && !rhs.is_char()) mismatch("string", rhs, apos);
      std::string text = rhs.to_display();
      std::string& s = p->string_mut();
      std::size_t b = utf8_offset(s, lo), e = utf8_offset(s, hi);
      std::uint64_t before = s.size();
      s.replace(b, e - b, text);
      sized_growth(*p, before, apos);
      return;
    }
    assign_char(p, key, Op::None, std::move(rhs), ipos, apos);
  }

  // s[i] = 'c' replaces one character of a string variable.
  void assign_char(Value* p, const Value& key, Op op, Value rhs, Pos ipos, Pos apos) {
    if (!key.is_int()) mismatch("i64", key, ipos);
    std::size_t n = p->char_count();
    std::int64_t i = norm_index(key.as_int(), n);
    if (i < 0 || i >= static_cast<std::int64_t>(n))
      fail(ErrorKind::IndexOutOfBounds, str_bounds_text(key.as_int(), n), ipos);
    if (op != Op::None) rhs = binop(op, index_get(*p, key, ipos), rhs, apos);
    if (!rhs.is_char()) mismatch("char", rhs, apos);
    std::string& s = p->string_mut();
    std::size_t off = utf8_offset(s, static_cast<std::size_t>(i));
    std::size_t end = off;
    utf8_next(s, end);
    std::string c;
    utf8_append(c, rhs.as_char());
    s.replace(off, end - off, c);
  }

  // ---- calls ----
  const Overload* find_native(std::string_view name, const Value* args, std::size_t n, CallCache* cache) {
    std::uint64_t sig = kind_sig(args, n);
    if (cache && cache->engine_gen == E.generation && cache->sig == sig && n < 16) return cache->ov;
    auto it = E.natives.find(std::string(name));
    const Overload* found = nullptr;
    if (it != E.natives.end()) {
      for (auto& ov : it->second) {
        if (ov.params.size() != n) continue;
        bool ok = true;
        for (std::size_t i = 0; i < n; ++i) {
          Kind want = ov.params[i];
          if (want != Kind::Any && want != args[i].kind()) {
            ok = false;
            break;
          }
        }
        if (ok) {
          found = &ov;
          break;
        }
      }
    }
    if (cache && n < 16) {
      cache->engine_gen = E.generation;
      cache->sig = sig;
      cache->ov = found;
    }
    return found;
  }

  Value invoke(const Overload* ov, std::string_view name, Value* args, std::size_t n, Pos pos) {
    tick(pos);
    std::string_view saved_name = cur_name_;
    Pos saved_pos = cur_pos_;
    cur_name_ = name;
    cur_pos_ = pos;
    struct Restore {
      Interp& I;
      std::string_view n;
      Pos p;
      ~Restore() {
        I.cur_name_ = n;
        I.cur_pos_ = p;
      }
    } restore{*this, saved_name, saved_pos};
    NativeResult r;
    std::uint64_t before = E.sized() && n ? units(args[0]) : 0;
    try {
      r = ov->fn(*this, std::span<Value>(args, n));
    } catch (ScriptError& e) {
      if (e.pos.line == 0) e.pos = pos;
      throw;
    } catch (ExitSignal&) {
      throw;
    } catch (FlowSignal&) {
      throw;
    } catch (std::exception& e) {
      rt(std::string("native function failed: ") + e.what(), pos);
    }
    switch (r.status()) {
      case NativeResult::Status::Ok:
        if (pending_error_ && !catchable(pending_error_->kind)) {
          ScriptError e = std::move(*pending_error_);
          pending_error_.reset();
          throw e;
        }
        pending_error_.reset();
        if (E.sized()) [[unlikely]] {
          // A result nothing else holds is new data; a receiver may have grown.
          const Value& res = r.value();
          if (res.kind() >= Kind::String && res.obj()->refs == 1) {
            sized(res, pos, n ? &args[0] : nullptr);
          } else {
            check_size(E, res, pos);
          }
          if (n) sized_growth(args[0], before, pos);
        }
        return std::move(r.value());
      case NativeResult::Status::Error: {
        if (pending_error_) {
          ScriptError e = std::move(*pending_error_);
          pending_error_.reset();
          throw e;
        }
        Value v = std::move(r.value());
        std::string text = v.to_display();
        throw ScriptError{ErrorKind::Runtime, std::move(v), std::move(text), pos, {}};
      }
      case NativeResult::Status::Exit: throw ExitSignal{std::move(r.value())};
    }
    return Value();
  }

  Value call_native(std::string_view name, Value* args, std::size_t n, Pos pos, bool method,
                    CallCache* cache = nullptr) {
    const Overload* ov = find_native(name, args, n, cache);
    if (ov) return invoke(ov, name, args, n, pos);
    if (method && name == "call" && n >= 2 && !args[0].is_fn_ptr() && args[1].is_fn_ptr()) {
      // x.call(fp, ...) runs fp with `this` bound to x.
      Value fp = args[1];
      return call_fnptr(fp, args + 2, n - 2, &args[0], pos);
    }
    if (n >= 1 && args[0].is_fn_ptr()) {
      if (name == "call") return call_fnptr(args[0], args + 1, n - 1, nullptr, pos);
      if (name == "curry") {
        FnPtrData d = args[0].as_fn_ptr();
        for (std::size_t i = 1; i < n; ++i) d.curried.push_back(args[i]);
        return Value::fn_ptr(std::move(d));
      }
    }
    if (method && n >= 1 && args[0].is_map()) {
      // An object map holding a function pointer acts as a method.
      auto& m = args[0].as_map();
      auto it = m.find(name);
      if (it != m.end() && it->second.is_fn_ptr()) {
        Value fp = it->second;
        return call_fnptr(fp, args + 1, n - 1, &args[0], pos);
      }
    }
    not_found(name, args, n, pos);
  }

 public:
  Value call_fnptr(const Value& fp, Value* args, std::size_t n, Value* this_ptr, Pos pos) {
    const FnPtrData& d = fp.as_fn_ptr();
    std::size_t total = d.curried.size() + n;
    ArgBuf all(total);
    for (std::size_t i = 0; i < d.curried.size(); ++i) all[i] = d.curried[i];
    for (std::size_t i = 0; i < n; ++i) all[d.curried.size() + i] = std::move(args[i]);
    if (d.closure) {
      auto* f = static_cast<const FnDef*>(d.closure);
      if (f->nparams != total) {
        not_found(d.name, all.data(), total, pos);
      }
      return call_script(f, all.data(), total, this_ptr, pos, &d.captured);
    }
    for (const Program* pr = cur_prog_; pr; pr = pr->outer)
      if (const FnDef* f = pr->find_fn(d.name, total)) return call_script(f, all.data(), total, this_ptr, pos, nullptr);
    return call_native(d.name, all.data(), total, pos, false);
  }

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
                    const std::vector<Value>* captured) {
    std::size_t nslots = std::max<std::uint32_t>(f->nslots, 1);
    FrameStack::Mark mk = frames_.mark();
    Value* fr = frames_.push(nslots);
    for (std::size_t i = 0; i < n; ++i) fr[i] = std::move(args[i]);
    return enter(f, fr, nslots, mk, this_ptr, pos, captured);
  }

  Value enter(const FnDef* f, Value* fr, std::size_t nslots, FrameStack::Mark mk, Value* this_ptr, Pos pos,
              const std::vector<Value>* captured) {
    // One guard for the whole call: it also undoes a call refused below.
    struct Frame {
      Interp& I;
      Value* saved_slots;
      Value* saved_this;
      const DynScope* saved_dyn;
      Value* fr;
      std::size_t n;
      FrameStack::Mark mk;
      ~Frame() {
        if (I.scoped_state()) [[unlikely]]
          I.drop_eval_vars(fr);
        I.frames_.pop(fr, n, mk);
        I.slots_ = saved_slots;
        I.this_ptr_ = saved_this;
        I.dyn_ = saved_dyn;
        --I.level_;
      }
    } guard{*this, slots_, this_ptr_, dyn_, fr, nslots, mk};
    ++level_;
    const DynScope* dyn = next_dyn_;
    next_dyn_ = nullptr;
    if (level_ > E.max_call_levels) fail(ErrorKind::StackOverflow, "Stack overflow", pos);
    check_stack(pos);
    tick(pos);
    if (captured)
      for (std::size_t j = 0; j < f->capture_slots.size() && j < captured->size(); ++j)
        fr[f->capture_slots[j]] = (*captured)[j];
    slots_ = fr;
    this_ptr_ = this_ptr;
    dyn_ = dyn;
    Value out;
    try {
      Flow fl = f->body->k == NK::Block ? exec_block(static_cast<const ListNode*>(f->body), out) : exec(f->body, out);
      if (fl == Flow::Return) out = std::move(flow_value_);
    } catch (FlowSignal& s) {
      if (s.f == Flow::Return) out = std::move(flow_value_);
    } catch (ScriptError& e) {
      if (e.kind != ErrorKind::Terminated) {
        e.trace += f->is_closure ? "\nin closure call" : "\nin call to function '" + f->name + "'";
        e.trace += " (" + fmt_pos(pos) + ")";
      }
      throw;
    }
    return out;
  }

  // Script function calls stay on a short path; the rest is out of line.
  Value call(const CallNode* c) {
    if (c->script && !c->caller_scope) [[likely]]
      return call_script_direct(c);
    return call_other(c);
  }

  [[gnu::noinline]] Value call_other(const CallNode* c) {
    if (!c->module.empty()) return call_module(c);
    std::size_t n = c->args.size();
    if (c->script) {
      DynScope d{slots_, &c->visible, dyn_};
      return call_script_direct(c, &d);
    }
    if (c->caller_scope) {
      if (c->name == "call" && n >= 1) return call_in_scope(c);
      fail(ErrorKind::FunctionNotFound, "Function not found: " + c->name + "!", c->pos);
    }
    if (c->is_eval && n == 1) return eval_text(c);
    if (n == 1 && c->name.size() == 9 && c->name == "is_shared") {
      // Whether a closure captured the variable (its value is shared).
      const Node* a = c->args[0];
      if (a->k == NK::Local) return Value(slots_[static_cast<const LocalNode*>(a)->slot].is_shared());
      get(a);
      return Value(false);
    }
    ArgBuf args(n);
    if (c->var_slot >= 0) {
      // f(x) with a variable f holding a function pointer calls it
      const Value& v = slots_[c->var_slot];
      const Value& fp = v.is_shared() ? v.shared_inner() : v;
      if (fp.is_fn_ptr()) {
        Value hold = fp;
        for (std::size_t i = 0; i < n; ++i) args[i] = get(c->args[i]);
        return call_fnptr(hold, args.data(), n, nullptr, c->pos);
      }
    }
    const Node* first = n ? c->args[0] : nullptr;
    if (first && (first->k == NK::Local || first->k == NK::This)) {
      // A native called with a variable first works on that variable, as
      // the method call does.
      for (std::size_t i = 1; i < n; ++i) args[i] = get(c->args[i]);
      Value* p = root_ptr(first);
      if (!p->is_fn_ptr() && captured_and_called_back(first, args.data(), n)) return call_on_copy(p, args.data(), n, c);
      if (!p->is_fn_ptr()) {
        args[0] = std::move(*p);
        struct Back {
          Value* p;
          Value& v;
          ~Back() { *p = std::move(v); }
        } back{p, args[0]};
        return call_native(c->name, args.data(), n, c->pos, false, &c->cache);
      }
      args[0] = *p;
      return call_native(c->name, args.data(), n, c->pos, false, &c->cache);
    }
    for (std::size_t i = 0; i < n; ++i) args[i] = get(c->args[i]);
    return call_native(c->name, args.data(), n, c->pos, false, &c->cache);
  }

  // call!(fp, ...): a pointer to a script function runs it in the caller's
  // scope, as f!(...) does; any other function pointer is called as usual.
  Value call_in_scope(const CallNode* c) {
    std::size_t n = c->args.size();
    ArgBuf args(n);
    for (std::size_t i = 0; i < n; ++i) args[i] = get(c->args[i]);
    if (!args[0].is_fn_ptr()) not_found("call", args.data(), n, c->pos);
    Value fp = args[0];
    const FnPtrData& d = fp.as_fn_ptr();
    if (!d.closure) {
      std::size_t total = d.curried.size() + n - 1;
      for (const Program* pr = cur_prog_; pr; pr = pr->outer)
        if (const FnDef* f = pr->find_fn(d.name, total)) {
          ArgBuf all(total);
          for (std::size_t i = 0; i < d.curried.size(); ++i) all[i] = d.curried[i];
          for (std::size_t i = 1; i < n; ++i) all[d.curried.size() + i - 1] = std::move(args[i]);
          DynScope ds{slots_, &c->visible, dyn_};
          next_dyn_ = &ds;
          return call_script(f, all.data(), total, nullptr, c->pos, nullptr);
        }
    }
    return call_fnptr(fp, args.data() + 1, n - 1, nullptr, c->pos);
  }

  // eval(text): the text runs as a block that sees the caller's variables.
  Value eval_text(const CallNode* c) {
    Value src = get(c->args[0]);
    if (!src.is_string()) not_found("eval", &src, 1, c->pos);
    tick(c->pos);
    std::shared_ptr<Program> prog;
    try {
      prog = parse_program(src.as_string(), E.limits, cur_prog_);
    } catch (SyntaxError& e) {
      fail(ErrorKind::Syntax, "Syntax error: " + e.msg + " (" + fmt_pos(e.pos) + ")", c->pos);
    }
    // Closures made by the text point into its tree; keep such a tree for
    // the rest of the run, free the others when the text is done.
    for (auto& f : prog->fns)
      if (f->is_closure) {
        evals_.push_back(prog);
        break;
      }
    const FnDef* m = prog->main;
    std::size_t nslots = std::max<std::uint32_t>(m->nslots, 1);
    FrameStack::Mark mk = frames_.mark();
    Value* fr = frames_.push(nslots);
    DynScope d{slots_, &c->visible, dyn_};
    struct Restore {
      Interp& I;
      Value* slots;
      const DynScope* dyn;
      const Program* prog;
      Value* fr;
      std::size_t n;
      FrameStack::Mark mk;
      ~Restore() {
        if (I.scoped_state()) I.drop_eval_vars(fr);
        I.frames_.pop(fr, n, mk);
        I.slots_ = slots;
        I.dyn_ = dyn;
        I.cur_prog_ = prog;
      }
    } restore{*this, slots_, dyn_, cur_prog_, fr, nslots, mk};
    Value* caller = slots_;
    slots_ = fr;
    dyn_ = &d;
    cur_prog_ = prog.get();
    Value out;
    Flow f = exec(m->body, out);
    if (f == Flow::Return) out = std::move(flow_value_);
    export_eval_vars(*prog, fr, caller, c->visible);
    return out;
  }

  // The text's own top-level variables (and those its evals left) go to the
  // caller: a name the caller has gets the value, a new name is kept by name.
  void export_eval_vars(const Program& prog, Value* fr, Value* caller, const VisibleVars& visible) {
    auto put = [&](const std::string& name, Value v) {
      for (auto it = visible.rbegin(); it != visible.rend(); ++it)
        if (it->first == name) {
          Value& slot = caller[it->second];
          Value& target = slot.is_shared() ? slot.shared_inner() : slot;
          shadowed_.push_back({caller, &slot, target});
          target = std::move(v);
          return;
        }
      eval_vars_.push_back(std::make_unique<EvalVar>(EvalVar{caller, name, std::move(v)}));
    };
    for (std::size_t i = 0; i < eval_vars_.size(); ++i)
      if (eval_vars_[i]->frame == fr) put(eval_vars_[i]->name, eval_vars_[i]->v);
    for (auto& [name, slot] : prog.top_vars) {
      Value& v = fr[slot];
      put(name, v.is_shared() ? v.shared_inner() : v);
    }
  }

  // ---- modules ----
  std::shared_ptr<ModuleData> load_module(const std::string& name, Pos pos) {
    if (auto it = E.module_cache.find(name); it != E.module_cache.end()) {
      if (!it->second) rt("Module '" + name + "' imports itself", pos);
      return it->second;
    }
    if (!E.resolver) fail(ErrorKind::ModuleNotFound, "Module not found: " + name, pos);
    auto src = E.resolver(name);
    if (!src) fail(ErrorKind::ModuleNotFound, "Module not found: " + name, pos);
    auto mod = std::make_shared<ModuleData>();
    try {
      mod->prog = parse_program(*src, E.limits);
    } catch (SyntaxError& e) {
      fail(ErrorKind::Syntax, "Error in module '" + name + "': Syntax error: " + e.msg + " (" + fmt_pos(e.pos) + ")",
           pos);
    }
    E.module_cache[name] = nullptr;
    struct Loading {
      Engine::Impl& E;
      const std::string& name;
      bool done = false;
      ~Loading() {
        if (!done) E.module_cache.erase(name);
      }
    } loading{E, name};
    {
      Interp sub(E, *mod->prog);
      sub.level_ = level_;
      sub.run(mod.get());
    }
    loading.done = true;
    E.module_cache[name] = mod;
    return mod;
  }

  void exec_import(const ImportNode* im) {
    Value path = get(im->path);
    if (!path.is_string()) mismatch("string", path, im->path->pos);
    auto mod = load_module(path.as_std_string(), im->pos);
    if (!im->alias.empty()) (*imports_)[im->alias] = std::move(mod);
  }

  ModuleData& imported(const std::string& alias, Pos pos) {
    auto it = imports_->find(alias);
    if (it == imports_->end()) fail(ErrorKind::ModuleNotFound, "Module not found: " + alias, pos);
    return *it->second;
  }

  // m::f(...): a public function of the module, run among the module's own
  // functions and imports.
  Value call_module(const CallNode* c) {
    std::size_t n = c->args.size();
    ArgBuf args(n);
    for (std::size_t i = 0; i < n; ++i) args[i] = get(c->args[i]);
    auto keep = imports_->find(c->module) != imports_->end() ? imports_->at(c->module) : nullptr;
    if (!keep) fail(ErrorKind::ModuleNotFound, "Module not found: " + c->module, c->pos);
    const FnDef* f = keep->prog->find_fn(c->name, n);
    if (!f || f->is_private) not_found(c->module + "::" + c->name, args.data(), n, c->pos);
    struct Restore {
      Interp& I;
      const Program* prog;
      std::unordered_map<std::string, std::shared_ptr<ModuleData>>* imports;
      ~Restore() {
        I.cur_prog_ = prog;
        I.imports_ = imports;
      }
    } restore{*this, cur_prog_, imports_};
    cur_prog_ = keep->prog.get();
    imports_ = &keep->imports;
    return call_script(f, args.data(), n, nullptr, c->pos, nullptr);
  }

  Value dispatch_method(const CallNode* c, Value* args, std::size_t n) {
    if (c->typed) [[unlikely]] {
      if (const FnDef* f = cur_prog_->find_method(c->name, n - 1, args[0].type_name()))
        return call_script(f, args + 1, n - 1, &args[0], c->pos, nullptr);
      return call_native(c->name, args, n, c->pos, true, &c->cache);
    }
    if (c->script) return call_script(c->script, args + 1, n - 1, &args[0], c->pos, nullptr);
    return call_native(c->name, args, n, c->pos, true, &c->cache);
  }

  // A variable a closure captured, handed to a native together with a
  // function pointer: the callback may read the variable, so it must not be
  // moved out for the call.
  bool captured_and_called_back(const Node* root, const Value* args, std::size_t n) const {
    if (root->k != NK::Local || !slots_[static_cast<const LocalNode*>(root)->slot].is_shared()) return false;
    for (std::size_t i = 1; i < n; ++i)
      if (args[i].is_fn_ptr()) return true;
    return false;
  }
  // Calls with a copy of the receiver; a change the function made to it is
  // written back (one the callback made to the variable stays otherwise).
  Value call_on_copy(Value* p, Value* args, std::size_t n, const CallNode* c) {
    args[0] = *p;
    Value before = *p;
    Value r = c->k == NK::MethodCall ? dispatch_method(c, args, n) : call_native(c->name, args, n, c->pos, false, &c->cache);
    if (!same_value(before, args[0])) *p = std::move(args[0]);
    return r;
  }
  static bool same_value(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    return a.kind() >= Kind::String ? a.obj() == b.obj() : a.equals(b);
  }

  Value method_call(const CallNode* c) {
    std::size_t n = c->args.size() + 1;
    ArgBuf args(n);
    const Node* t = c->target;
    if (t->k == NK::Local || t->k == NK::This) {
      if (n == 1 && t->k == NK::Local && c->name.size() == 9 && c->name == "is_shared" && !c->script)
        return Value(slots_[static_cast<const LocalNode*>(t)->slot].is_shared());
      for (std::size_t i = 1; i < n; ++i) args[i] = eval(c->args[i - 1]);
      Value* p = root_ptr(t);
      if (c->safe && p->is_unit()) return Value();
      if (p->is_fn_ptr()) {
        // A closure calling itself through its variable needs it in place.
        args[0] = *p;
        return dispatch_method(c, args.data(), n);
      }
      if (captured_and_called_back(t, args.data(), n)) return call_on_copy(p, args.data(), n, c);
      // The receiver moves into the argument list so in-place changes
      // (push, trim, this-mutation) reach the variable without a copy.
      args[0] = std::move(*p);
      struct Back {
        Value* p;
        Value& v;
        ~Back() { *p = std::move(v); }
      } back{p, args[0]};
      return dispatch_method(c, args.data(), n);
    }
    if (is_lvalue_chain(t)) {
      std::vector<Step> steps;
      const Node* root = collect(t, steps);
      for (std::size_t i = 1; i < n; ++i) args[i] = eval(c->args[i - 1]);
      Value* base = root_ptr_quiet(root);
      Value* p = base ? navigate(base, steps, steps.size(), false, true) : nullptr;
      if (!p) {
        args[0] = eval(t);
        if (c->safe && args[0].is_unit()) return Value();
        return dispatch_method(c, args.data(), n);
      }
      if (c->safe && p->is_unit()) return Value();
      if (p->is_fn_ptr()) {
        args[0] = *p;
        return dispatch_method(c, args.data(), n);
      }
      if (captured_and_called_back(root, args.data(), n)) {
        // as call_on_copy; the callback may have moved the part, so find it again
        args[0] = *p;
        Value before = *p;
        Value r = dispatch_method(c, args.data(), n);
        if (!same_value(before, args[0])) {
          Value* b = root_ptr_quiet(root);
          if (Value* q = b ? navigate(b, steps, steps.size(), false, true) : nullptr) *q = std::move(args[0]);
        }
        return r;
      }
      args[0] = std::move(*p);
      // Finding the part again may copy (copy on write) and so throw: done
      // outside any destructor, on both ways out of the call.
      auto back = [&] {
        Value* b = root_ptr_quiet(root);
        Value* q = b ? navigate(b, steps, steps.size(), false, true) : nullptr;
        if (q) *q = std::move(args[0]);
      };
      Value r;
      try {
        r = dispatch_method(c, args.data(), n);
      } catch (...) {
        back();
        throw;
      }
      back();
      return r;
    }
    args[0] = eval(t);
    if (c->safe && args[0].is_unit()) return Value();
    for (std::size_t i = 1; i < n; ++i) args[i] = eval(c->args[i - 1]);
    return dispatch_method(c, args.data(), n);
  }

  Value* root_ptr_quiet(const Node* root) {
    if (root->k == NK::Local) {
      Value* p = &slots_[static_cast<const LocalNode*>(root)->slot];
      return p->is_shared() ? &p->shared_inner() : p;
    }
    if (root->k == NK::This) return this_ptr_;
    if (root->k == NK::Unresolved) return dyn_lookup(static_cast<const NameNode*>(root)->name);
    return nullptr;
  }

  // ---- expressions ----
  // Leaves are read inline; everything else goes through eval().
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
  [[gnu::noinline]] Value eval_binary_slow(const BinNode* b) {
    check_stack(b->pos);
    Value x = get(b->a);
    Value y = get(b->b);
    if (x.is_int() && y.is_int()) [[likely]]
      return int_arith(b->op, x.as_int(), y.as_int(), b->pos);
    Value r = binop(b->op, x, y, b->pos);
    sized(r, b->pos);
    return r;
  }

  Value eval(const Node* n) {
    // Left-leaning chains (a + b + c ..., a.b.c ...) are not limited by the
    // parser's depth; the stack guard catches absurd ones.
    check_stack(n->pos);
    switch (n->k) {
      case NK::Const: return static_cast<const ConstNode*>(n)->v;
      case NK::Local: {
        const Value& v = slots_[static_cast<const LocalNode*>(n)->slot];
        if (v.is_shared()) [[unlikely]]
          return v.shared_inner();
        return v;
      }
      case NK::This:
        if (!this_ptr_) fail(ErrorKind::VariableNotFound, "'this' not bound", n->pos);
        return *this_ptr_;
      case NK::GlobalConst: {
        auto& name = static_cast<const NameNode*>(n)->name;
        auto it = globals_.find(name);
        if (it == globals_.end()) fail(ErrorKind::VariableNotFound, "Variable not found: global::" + name, n->pos);
        return it->second;
      }
      case NK::Unresolved: {
        auto& name = static_cast<const NameNode*>(n)->name;
        if (Value* p = dyn_lookup(name)) return *p;
        // A script function's bare name is a pointer to it.
        for (const Program* pr = cur_prog_; pr; pr = pr->outer)
          if (pr->by_name.count(name)) {
            FnPtrData d;
            d.name = name;
            return Value::fn_ptr(std::move(d));
          }
        fail(ErrorKind::VariableNotFound, "Variable not found: " + name, n->pos);
      }
      case NK::Neg: {
        Value a = eval(static_cast<const UnaryNode*>(n)->a);
        if (a.is_int()) {
          if (a.as_int() == std::numeric_limits<std::int64_t>::min())
            rt("Negation overflow: -" + std::to_string(a.as_int()), n->pos);
          return Value(-a.as_int());
        }
        if (a.is_float()) return Value(-a.as_float());
        not_found("-", &a, 1, n->pos);
      }
      case NK::Plus: {
        Value a = eval(static_cast<const UnaryNode*>(n)->a);
        if (a.is_int() || a.is_float()) return a;
        not_found("+", &a, 1, n->pos);
      }
      case NK::Not: {
        Value a = eval(static_cast<const UnaryNode*>(n)->a);
        if (a.is_bool()) return Value(!a.as_bool());
        not_found("!", &a, 1, n->pos);
      }
      case NK::Binary: return eval_binary(static_cast<const BinNode*>(n));
      case NK::And:
      case NK::Or: {
        auto* b = static_cast<const BinNode*>(n);
        Value x = eval(b->a);
        if (!x.is_bool()) mismatch("bool", x, b->a->pos);
        if (n->k == NK::And ? !x.as_bool() : x.as_bool()) return x;
        Value y = eval(b->b);
        if (!y.is_bool()) mismatch("bool", y, b->b->pos);
        return y;
      }
      case NK::Coalesce: {
        auto* b = static_cast<const BinNode*>(n);
        Value x = eval(b->a);
        if (!x.is_unit()) return x;
        return eval(b->b);
      }
      case NK::In: {
        auto* b = static_cast<const BinNode*>(n);
        Value args[2];
        args[1] = eval(b->a);
        args[0] = eval(b->b);
        Value r = call_native("contains", args, 2, b->pos, false);
        if (b->flag && r.is_bool()) return Value(!r.as_bool());
        return r;
      }
      case NK::MakeRange: {
        auto* b = static_cast<const BinNode*>(n);
        Value x = eval(b->a), y = eval(b->b);
        if (!x.is_int()) mismatch("i64", x, b->a->pos);
        if (!y.is_int()) mismatch("i64", y, b->b->pos);
        return Value::range(x.as_int(), y.as_int(), b->flag);
      }
      case NK::Index: {
        auto* in = static_cast<const IndexNode*>(n);
        if (in->target->k == NK::Local) {
          // Read in place: no copy of the array for arr[i].
          const Value* t = &slots_[static_cast<const LocalNode*>(in->target)->slot];
          if (t->is_shared()) t = &t->shared_inner();
          Value k = get(in->index);
          if (t->is_array() && k.is_int()) {
            auto& a = t->as_array();
            std::int64_t i = norm_index(k.as_int(), a.size());
            if (i >= 0 && i < static_cast<std::int64_t>(a.size())) return a[static_cast<std::size_t>(i)];
          }
          Value tv = *t;
          if (in->safe && tv.is_unit()) return Value();
          return index_get(tv, k, in->pos);
        }
        Value t = eval(in->target);
        if (in->safe && t.is_unit()) return Value();
        Value k = eval(in->index);
        return index_get(t, k, in->pos);
      }
      case NK::Prop: {
        auto* pn = static_cast<const PropNode*>(n);
        Value t = eval(pn->target);
        if (pn->safe && t.is_unit()) return Value();
        return prop_get(t, pn->name, pn->pos);
      }
      case NK::Call: return call(static_cast<const CallNode*>(n));
      case NK::MethodCall: return method_call(static_cast<const CallNode*>(n));
      case NK::ModVar: {
        auto* mv = static_cast<const ModVarNode*>(n);
        ModuleData& mod = imported(mv->module, n->pos);
        auto it = mod.vars.find(mv->name);
        if (it == mod.vars.end()) fail(ErrorKind::VariableNotFound, "Variable not found: " + mv->module + "::" + mv->name, n->pos);
        return it->second;
      }
      case NK::ArrayLit: {
        auto* l = static_cast<const ListNode*>(n);
        Array a;
        a.reserve(l->items.size());
        for (auto* it : l->items) a.push_back(eval(it));
        Value r(std::move(a));
        sized(r, n->pos);
        return r;
      }
      case NK::MapLit: {
        auto* l = static_cast<const MapLitNode*>(n);
        Map m;
        for (auto& [k, v] : l->items) m.insert_or_assign(k, eval(v));
        Value r(std::move(m));
        sized(r, n->pos);
        return r;
      }
      case NK::Interp: {
        auto* l = static_cast<const ListNode*>(n);
        std::string s;
        for (auto* it : l->items) {
          Value v = eval(it);
          if (v.is_string()) {
            s += v.as_string();
          } else {
            s += v.to_display();
          }
          if (E.sized()) [[unlikely]]
            check_size(E, Kind::String, s.size(), n->pos);
        }
        Value r(std::move(s));
        sized(r, n->pos);
        return r;
      }
      case NK::Closure: {
        auto* cn = static_cast<const ClosureNode*>(n);
        FnPtrData d;
        d.name = cn->fn->name;
        d.closure = cn->fn;
        for (std::uint32_t s : cn->outer_slots) {
          Value& v = slots_[s];
          if (!v.is_shared()) {
            v = Value::make_shared(std::move(v));
            track_cell(v);
          }
          d.captured.push_back(v);
        }
        return Value::fn_ptr(std::move(d));
      }
      default: {
        Value out;
        Flow f = exec(n, out);
        if (f != Flow::Normal) throw FlowSignal{f};
        return out;
      }
    }
  }

  Flow body(const Node* b) {
    Value tmp;
    try {
      if (b->k == NK::Block) return exec_block(static_cast<const ListNode*>(b), tmp);
      return exec(b, tmp);
    } catch (FlowSignal& s) {
      return s.f;
    }
  }

  // Loop flow: true = leave the loop with `out` set.
  bool loop_flow(Flow f, Value& out, Flow& ret) {
    if (f == Flow::Break) {
      out = std::move(flow_value_);
      return true;
    }
    if (f == Flow::Return) {
      ret = Flow::Return;
      return true;
    }
    return false;
  }

  Flow exec_block(const ListNode* b, Value& out) {
    if (b->scoped) [[unlikely]]
      return exec_scoped(b, out);
    return exec_items(b, out);
  }

  // A block with an eval(...) in it: what the eval texts defined ends with
  // the block.
  [[gnu::noinline]] Flow exec_scoped(const ListNode* b, Value& out) {
    struct Unwind {
      Interp& I;
      std::size_t vars, shadows;
      ~Unwind() {
        while (I.shadowed_.size() > shadows) {
          auto& s = I.shadowed_.back();
          (s.slot->is_shared() ? s.slot->shared_inner() : *s.slot) = std::move(s.old);
          I.shadowed_.pop_back();
        }
        if (I.eval_vars_.size() > vars) I.eval_vars_.resize(vars);
      }
    } unwind{*this, eval_vars_.size(), shadowed_.size()};
    return exec_items(b, out);
  }

  // The common statements are handled here without a call of exec().
  Flow exec_items(const ListNode* b, Value& out) {
    check_stack(b->pos);
    out = Value();
    for (const Node* s : b->items) {
      tick(s->pos);
      switch (s->k) {
        case NK::Return: {
          auto* f = static_cast<const FlowNode*>(s);
          flow_value_ = f->value ? get(f->value) : Value();
          return Flow::Return;
        }
        case NK::If: {
          auto* i = static_cast<const IfNode*>(s);
          const Node* branch = truthy(i->cond) ? i->then : i->els;
          if (!branch) {
            out = Value();
            break;
          }
          if (branch->k == NK::Block) {
            // `if c { return x; }`: no block of its own to run
            auto* bl = static_cast<const ListNode*>(branch);
            if (bl->items.size() == 1 && bl->items[0]->k == NK::Return && !bl->scoped) {
              auto* f = static_cast<const FlowNode*>(bl->items[0]);
              tick(f->pos);
              flow_value_ = f->value ? get(f->value) : Value();
              return Flow::Return;
            }
          }
          Flow f = branch->k == NK::Block ? exec_block(static_cast<const ListNode*>(branch), out) : exec(branch, out);
          if (f != Flow::Normal) return f;
          break;
        }
        case NK::Assign:
          assign(static_cast<const AssignNode*>(s));
          out = Value();
          break;
        case NK::Binary:
        case NK::Call:
        case NK::Local:
        case NK::Const: out = get(s); break;
        case NK::MethodCall: out = eval(s); break;
        default: {
          Flow f = exec(s, out);
          if (f != Flow::Normal) return f;
        }
      }
    }
    return Flow::Normal;
  }

  Flow exec(const Node* n, Value& out) {
    switch (n->k) {
      case NK::Block: return exec_block(static_cast<const ListNode*>(n), out);
      case NK::Let: {
        auto* l = static_cast<const LetNode*>(n);
        Value v = l->init ? get(l->init) : Value();
        if (!l->global_name.empty()) globals_[l->global_name] = v;
        slots_[l->slot] = std::move(v);
        out = Value();
        return Flow::Normal;
      }
      case NK::Assign:
        assign(static_cast<const AssignNode*>(n));
        out = Value();
        return Flow::Normal;
      case NK::If: {
        auto* i = static_cast<const IfNode*>(n);
        if (truthy(i->cond)) return exec(i->then, out);
        if (i->els) return exec(i->els, out);
        out = Value();
        return Flow::Normal;
      }
      case NK::While: {
        auto* l = static_cast<const LoopNode*>(n);
        out = Value();
        Flow ret = Flow::Normal;
        while (true) {
          tick(n->pos);
          if (!truthy(l->cond)) break;
          if (loop_flow(body(l->body), out, ret)) break;
        }
        return ret;
      }
      case NK::Loop: {
        auto* l = static_cast<const LoopNode*>(n);
        out = Value();
        Flow ret = Flow::Normal;
        while (true) {
          tick(n->pos);
          if (loop_flow(body(l->body), out, ret)) break;
        }
        return ret;
      }
      case NK::DoWhile: {
        auto* l = static_cast<const LoopNode*>(n);
        out = Value();
        Flow ret = Flow::Normal;
        while (true) {
          tick(n->pos);
          if (loop_flow(body(l->body), out, ret)) break;
          if (truthy(l->cond) == l->until) break;
        }
        return ret;
      }
      case NK::For: return exec_for(static_cast<const ForNode*>(n), out);
      case NK::Switch: return exec_switch(static_cast<const SwitchNode*>(n), out);
      case NK::Try: {
        auto* t = static_cast<const TryNode*>(n);
        try {
          return exec(t->body, out);
        } catch (ScriptError& e) {
          if (!catchable(e.kind)) throw;
          if (t->slot >= 0) slots_[t->slot] = catch_value(e);
          return exec(t->handler, out);
        }
      }
      case NK::Break:
      case NK::Return: {
        auto* f = static_cast<const FlowNode*>(n);
        flow_value_ = f->value ? get(f->value) : Value();
        return n->k == NK::Break ? Flow::Break : Flow::Return;
      }
      case NK::Continue: return Flow::Continue;
      case NK::Throw: {
        auto* f = static_cast<const FlowNode*>(n);
        Value v = f->value ? eval(f->value) : Value();
        std::string text = v.to_display();
        throw ScriptError{ErrorKind::Runtime, std::move(v), std::move(text), n->pos, {}};
      }
      case NK::Import:
        exec_import(static_cast<const ImportNode*>(n));
        out = Value();
        return Flow::Normal;
      case NK::Nop: out = Value(); return Flow::Normal;
      default: out = eval(n); return Flow::Normal;
    }
  }

  // A thrown value or a native function's error text is bound as it is;
  // an engine error becomes an object map describing it.
  static Value catch_value(const ScriptError& e) {
    if (e.etype.empty()) return e.value;
    Map m;
    m.emplace("error", Value(e.etype));
    m.emplace("message", Value(e.text));
    m.emplace("line", Value(static_cast<std::int64_t>(e.pos.line)));
    m.emplace("position", Value(static_cast<std::int64_t>(e.pos.col)));
    return Value(std::move(m));
  }

  Flow exec_for(const ForNode* f, Value& out) {
    out = Value();
    Flow ret = Flow::Normal;
    std::int64_t count = 0;
    // A loop variable a closure captured stays one shared cell that every
    // iteration writes, as the language has it.
    auto put = [&](std::size_t slot, Value v) {
      Value& d = slots_[slot];
      (d.is_shared() ? d.shared_inner() : d) = std::move(v);
    };
    auto step = [&](Value v) -> bool {
      tick(f->pos);
      put(f->var, std::move(v));
      if (f->idx >= 0) put(static_cast<std::size_t>(f->idx), Value(count));
      ++count;
      Flow fl = body(f->body);
      return loop_flow(fl, out, ret);
    };
    auto int_range = [&](std::int64_t s, std::int64_t e, bool incl, std::int64_t st) {
      if (st == 0) rt("Step value cannot be zero", f->pos);
      if (st > 0) {
        for (std::int64_t i = s; incl ? i <= e : i < e;) {
          if (step(Value(i))) return;
          if (__builtin_add_overflow(i, st, &i)) return;
        }
      } else {
        for (std::int64_t i = s; incl ? i >= e : i > e;) {
          if (step(Value(i))) return;
          if (__builtin_add_overflow(i, st, &i)) return;
        }
      }
    };
    if (f->iter->k == NK::MakeRange) {
      auto* b = static_cast<const BinNode*>(f->iter);
      Value x = eval(b->a), y = eval(b->b);
      if (!x.is_int()) mismatch("i64", x, b->a->pos);
      if (!y.is_int()) mismatch("i64", y, b->b->pos);
      int_range(x.as_int(), y.as_int(), b->flag, 1);
      return ret;
    }
    Value it = eval(f->iter);
    switch (it.kind()) {
      case Kind::Range: {
        auto r = it.as_range();
        int_range(r.start, r.end, r.inclusive, r.step);
        break;
      }
      case Kind::Array: {
        Value hold = it;  // keeps the elements alive while the loop changes the variable
        const Array& a = hold.as_array();
        for (std::size_t i = 0; i < a.size(); ++i)
          if (step(a[i])) break;
        break;
      }
      case Kind::Blob: {
        Value hold = it;
        const Blob& b = hold.as_blob();
        for (std::size_t i = 0; i < b.size(); ++i)
          if (step(Value(static_cast<std::int64_t>(b[i])))) break;
        break;
      }
      case Kind::String: {
        Value hold = it;
        std::string_view s = hold.as_string();
        std::size_t i = 0;
        while (i < s.size())
          if (step(Value(utf8_next(s, i)))) break;
        break;
      }
      default: fail(ErrorKind::TypeMismatch, "For loop expects iterable type", f->iter->pos);
    }
    return ret;
  }

  Flow exec_switch(const SwitchNode* sw, Value& out) {
    Value v = eval(sw->subject);
    for (auto& c : sw->cases) {
      bool match = c.wildcard;
      if (!match && c.is_range) {
        if (v.is_range()) {
          // a range value matches the same range
          auto r = v.as_range();
          match = r.start == c.lo && r.end == c.hi && r.inclusive == c.inclusive && r.step == 1;
        } else {
          match = v.is_int() && v.as_int() >= c.lo && (c.inclusive ? v.as_int() <= c.hi : v.as_int() < c.hi);
        }
      } else if (!match) {
        for (auto& cv : c.values)
          if (cv.kind() == v.kind() && cv.equals(v)) {
            match = true;
            break;
          }
      }
      if (!match) continue;
      if (c.guard && !truthy(c.guard)) continue;
      return exec(c.body, out);
    }
    out = Value();
    return Flow::Normal;
  }

  friend std::expected<Value, EvalError> qv_rhai::run_program(Engine::Impl& e, const Program& prog);
};

}  // namespace

std::size_t size_limit(const Engine::Impl& e, int unit) {
  switch (unit) {
    case 0: return e.max_string;
    case 2: return e.max_map;
    case 3: return e.max_blob ? e.max_blob : e.max_array;
    default: return e.max_array;
  }
}

namespace {
std::string bytes_text(std::size_t n) {
  if (n >= (std::size_t(1) << 20) && n % (std::size_t(1) << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}
}  // namespace

// The language's text and, in brackets, the limit that was reached.
void throw_size_error(const Engine::Impl& e, int unit, Pos pos) {
  std::size_t lim = size_limit(e, unit);
  std::string text;
  switch (unit) {
    case 0: text = "Length of string too large (at most " + bytes_text(lim) + ")"; break;
    case 2: text = "Size of object map too large (at most " + std::to_string(lim) + " entries)"; break;
    case 3: text = "Size of BLOB too large (at most " + bytes_text(lim) + ")"; break;
    default: text = "Size of array too large (at most " + std::to_string(lim) + " elements)"; break;
  }
  Value v(text);
  throw ScriptError{ErrorKind::DataTooLarge, std::move(v), std::move(text), pos, {}, "ErrorDataTooLarge"};
}

void check_size(const Engine::Impl& e, Kind k, std::uint64_t n, Pos pos) {
  int unit = size_unit(k);
  if (unit < 0) return;
  std::size_t lim = size_limit(e, unit);
  if (lim == 0 || n <= lim) return;
  throw_size_error(e, unit, pos);
}

void check_size(const Engine::Impl& e, const Value& v, Pos pos) {
  switch (v.kind()) {
    case Kind::String: return check_size(e, Kind::String, v.as_string().size(), pos);
    case Kind::Array: return check_size(e, Kind::Array, v.as_array().size(), pos);
    case Kind::Blob: return check_size(e, Kind::Blob, v.as_blob().size(), pos);
    case Kind::Map: return check_size(e, Kind::Map, v.as_map().size(), pos);
    default: return;
  }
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

Value binop_for_lib(Op op, const Value& a, const Value& b) { return Interp::binop(op, a, b, Pos{}); }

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

// ---- Engine ----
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
