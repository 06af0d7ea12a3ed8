// Calls: native and script functions, function pointers, methods, eval
// and module functions.

#include "internal.hpp"

namespace qv_rhai {

NativeResult Interp::call_fn(const Value& fp, std::span<const Value> args) {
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

NativeResult Interp::call_fn_this(const Value& fp, Value& self, std::span<const Value> args) {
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

const Overload* Interp::find_native(std::string_view name, const Value* args, std::size_t n, CallCache* cache) {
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

Value Interp::invoke(const Overload* ov, std::string_view name, Value* args, std::size_t n, Pos pos) {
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

Value Interp::call_native(std::string_view name, Value* args, std::size_t n, Pos pos, bool method, CallCache* cache) {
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

Value Interp::call_fnptr(const Value& fp, Value* args, std::size_t n, Value* this_ptr, Pos pos) {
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

Value Interp::call_script(const FnDef* f, Value* args, std::size_t n, Value* this_ptr, Pos pos,
                          const std::vector<Value>* captured) {
  std::size_t nslots = std::max<std::uint32_t>(f->nslots, 1);
  FrameStack::Mark mk = frames_.mark();
  Value* fr = frames_.push(nslots);
  for (std::size_t i = 0; i < n; ++i) fr[i] = std::move(args[i]);
  return enter(f, fr, nslots, mk, this_ptr, pos, captured);
}

Value Interp::enter(const FnDef* f, Value* fr, std::size_t nslots, FrameStack::Mark mk, Value* this_ptr, Pos pos,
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

[[gnu::noinline]] Value Interp::call_other(const CallNode* c) {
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
      eval_args(args, c, 0, 0);
      return call_fnptr(hold, args.data(), n, nullptr, c->pos);
    }
  }
  const Node* first = n ? c->args[0] : nullptr;
  if (first && (first->k == NK::Local || first->k == NK::This)) {
    // A native called with a variable first works on that variable, as
    // the method call does.
    eval_args(args, c, 1, 0);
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
  eval_args(args, c, 0, 0);
  return call_native(c->name, args.data(), n, c->pos, false, &c->cache);
}

// call!(fp, ...): a pointer to a script function runs it in the caller's
// scope, as f!(...) does; any other function pointer is called as usual.
Value Interp::call_in_scope(const CallNode* c) {
  std::size_t n = c->args.size();
  ArgBuf args(n);
  eval_args(args, c, 0, 0);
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
Value Interp::eval_text(const CallNode* c) {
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
void Interp::export_eval_vars(const Program& prog, Value* fr, Value* caller, const VisibleVars& visible) {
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

std::shared_ptr<ModuleData> Interp::load_module(const std::string& name, Pos pos) {
  if (auto it = E.module_cache.find(name); it != E.module_cache.end()) {
    if (!it->second) rt("Module '" + name + "' imports itself", pos);
    return it->second;
  }
  if (!E.resolver) fail(ErrorKind::ModuleNotFound, "Module not found: " + name, pos);
  auto src = E.resolver(name);
  // Why it was not found stays with the error: a link, a FIFO, a file too large.
  if (!src)
    fail(ErrorKind::ModuleNotFound,
         "Module not found: " + name + (src.error().empty() ? std::string() : " (" + src.error() + ")"), pos);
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
    sub.importer_ = this;
    sub.run(mod.get());
  }
  loading.done = true;
  E.module_cache[name] = mod;
  return mod;
}

void Interp::exec_import(const ImportNode* im) {
  Value path = get(im->path);
  if (!path.is_string()) mismatch("string", path, im->path->pos);
  auto mod = load_module(path.as_std_string(), im->pos);
  if (!im->alias.empty()) (*imports_)[im->alias] = std::move(mod);
}

ModuleData& Interp::imported(const std::string& alias, Pos pos) {
  auto it = imports_->find(alias);
  if (it == imports_->end()) fail(ErrorKind::ModuleNotFound, "Module not found: " + alias, pos);
  return *it->second;
}

// m::f(...): a public function of the module, run among the module's own
// functions and imports.
Value Interp::call_module(const CallNode* c) {
  std::size_t n = c->args.size();
  ArgBuf args(n);
  eval_args(args, c, 0, 0);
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

Value Interp::dispatch_method(const CallNode* c, Value* args, std::size_t n) {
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
bool Interp::captured_and_called_back(const Node* root, const Value* args, std::size_t n) const {
  if (root->k != NK::Local || !slots_[static_cast<const LocalNode*>(root)->slot].is_shared()) return false;
  for (std::size_t i = 1; i < n; ++i)
    if (args[i].is_fn_ptr()) return true;
  return false;
}

// Calls with a copy of the receiver; a change the function made to it is
// written back (one the callback made to the variable stays otherwise).
Value Interp::call_on_copy(Value* p, Value* args, std::size_t n, const CallNode* c) {
  args[0] = *p;
  Value before = *p;
  Value r = c->k == NK::MethodCall ? dispatch_method(c, args, n)
                                   : call_native(c->name, args, n, c->pos, false, &c->cache);
  if (!same_value(before, args[0])) *p = std::move(args[0]);
  return r;
}

Value Interp::method_call(const CallNode* c) {
  std::size_t n = c->args.size() + 1;
  ArgBuf args(n);
  const Node* t = c->target;
  if (t->k == NK::Local || t->k == NK::This) {
    if (n == 1 && t->k == NK::Local && c->name.size() == 9 && c->name == "is_shared" && !c->script)
      return Value(slots_[static_cast<const LocalNode*>(t)->slot].is_shared());
    eval_args(args, c, 1, 1);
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
    eval_args(args, c, 1, 1);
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
  eval_args(args, c, 1, 1);
  return dispatch_method(c, args.data(), n);
}

}  // namespace qv_rhai
