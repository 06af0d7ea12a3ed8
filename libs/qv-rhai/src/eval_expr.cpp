// Evaluation of expressions and operators.
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "internal.hpp"

namespace qv_rhai {

[[gnu::noinline]] bool Interp::truthy_slow(const Node* cond) {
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

Value Interp::int_op(Op op, std::int64_t a, std::int64_t b, Pos pos) {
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

std::optional<Value> Interp::float_op(Op op, double a, double b) {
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

// blob + blob, blob + byte, blob + char (its UTF-8 bytes)
void Interp::append_to_blob(Blob& r, const Value& b) {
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

Value Interp::binop(Op op, const Value& a, const Value& b, Pos pos) {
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

[[gnu::noinline]] Value Interp::eval_binary_slow(const BinNode* b) {
  check_stack(b->pos);
  Value x = get(b->a);
  Value y;
  if (b->b->k == NK::Local || b->b->k == NK::Const) {
    y = get(b->b);
  } else {
    Holding h(*this, {nullptr, nullptr, &x, 1});
    y = get(b->b);
  }
  if (x.is_int() && y.is_int()) [[likely]]
    return int_arith(b->op, x.as_int(), y.as_int(), b->pos);
  Value r = binop(b->op, x, y, b->pos);
  sized(r, b->pos);
  return r;
}

Value Interp::eval(const Node* n) {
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
      if (it == mod.vars.end())
        fail(ErrorKind::VariableNotFound, "Variable not found: " + mv->module + "::" + mv->name, n->pos);
      return it->second;
    }
    case NK::ArrayLit: {
      auto* l = static_cast<const ListNode*>(n);
      Array a;
      a.reserve(l->items.size());
      Holding h(*this, {&a, nullptr, nullptr, 0});
      for (auto* it : l->items) a.push_back(eval(it));
      Value r(std::move(a));
      sized(r, n->pos);
      return r;
    }
    case NK::MapLit: {
      auto* l = static_cast<const MapLitNode*>(n);
      Map m;
      Holding h(*this, {nullptr, &m, nullptr, 0});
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

Value binop_for_lib(Op op, const Value& a, const Value& b) { return Interp::binop(op, a, b, Pos{}); }

}  // namespace qv_rhai
