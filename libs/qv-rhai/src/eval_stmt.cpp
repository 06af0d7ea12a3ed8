// Execution of statements: blocks, loops, switch, try.

#include "internal.hpp"

namespace qv_rhai {

Flow Interp::body(const Node* b) {
  Value tmp;
  try {
    if (b->k == NK::Block) return exec_block(static_cast<const ListNode*>(b), tmp);
    return exec(b, tmp);
  } catch (FlowSignal& s) {
    return s.f;
  }
}

// Loop flow: true = leave the loop with `out` set.
bool Interp::loop_flow(Flow f, Value& out, Flow& ret) {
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

// A block with an eval(...) in it: what the eval texts defined ends with
// the block.
[[gnu::noinline]] Flow Interp::exec_scoped(const ListNode* b, Value& out) {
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
Flow Interp::exec_items(const ListNode* b, Value& out) {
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

Flow Interp::exec(const Node* n, Value& out) {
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
Value Interp::catch_value(const ScriptError& e) {
  if (e.etype.empty()) return e.value;
  Map m;
  m.emplace("error", Value(e.etype));
  m.emplace("message", Value(e.text));
  m.emplace("line", Value(static_cast<std::int64_t>(e.pos.line)));
  m.emplace("position", Value(static_cast<std::int64_t>(e.pos.col)));
  return Value(std::move(m));
}

Flow Interp::exec_for(const ForNode* f, Value& out) {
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

Flow Interp::exec_switch(const SwitchNode* sw, Value& out) {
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

}  // namespace qv_rhai
