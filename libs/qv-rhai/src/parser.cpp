// Pratt parser: tokens to a tree whose variables are already resolved to
// frame slots, so the evaluator never looks a name up at run time.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "lexer.hpp"

namespace qv_rhai {

std::string_view op_text(Op op) {
  switch (op) {
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::Mod: return "%";
    case Op::Pow: return "**";
    case Op::Shl: return "<<";
    case Op::Shr: return ">>";
    case Op::BitAnd: return "&";
    case Op::BitOr: return "|";
    case Op::BitXor: return "^";
    case Op::Eq: return "==";
    case Op::Ne: return "!=";
    case Op::Lt: return "<";
    case Op::Le: return "<=";
    case Op::Gt: return ">";
    case Op::Ge: return ">=";
    case Op::None: break;
  }
  return "?";
}

FnDef* Program::find_fn(std::string_view name, std::size_t arity) const {
  auto it = by_name.find(std::string(name));
  if (it == by_name.end()) return nullptr;
  for (auto* f : it->second)
    if (f->nparams == arity && f->this_type.empty()) return f;
  return nullptr;
}

FnDef* Program::find_method(std::string_view name, std::size_t arity, std::string_view type) const {
  for (const Program* pr = this; pr; pr = pr->outer) {
    auto it = pr->by_name.find(std::string(name));
    if (it == pr->by_name.end()) continue;
    for (auto* f : it->second)
      if (f->nparams == arity && f->this_type == type) return f;
    for (auto* f : it->second)
      if (f->nparams == arity && f->this_type.empty()) return f;
  }
  return nullptr;
}

namespace {

const std::unordered_set<std::string_view> kKeywords = {
    "let",      "const",  "if",     "else",    "while",  "loop",    "do",     "until", "for",    "in",      "break",
    "continue", "return", "switch", "try",     "catch",  "throw",   "fn",     "true",  "false",  "private", "import",
    "export",   "as",     "global", "this",    "var",    "static",  "shared", "with",  "is",     "goto",    "match",
    "case",     "public", "new",    "use",     "module", "package", "super",  "spawn", "thread", "go",      "sync",
    "async",    "await",  "yield",  "default", "void",   "null",    "nil"};

struct Var {
  std::string name;
  std::uint32_t slot;
  bool is_const;
};

struct Scope {
  Scope* parent = nullptr;  // enclosing function (closures only)
  FnDef* def = nullptr;
  ClosureNode* closure = nullptr;
  std::vector<Var> vars;
  std::vector<std::pair<std::string, std::uint32_t>> captures;
  int loop_depth = 0;
  bool top_level = false;
  std::uint32_t new_slot() { return def->nslots++; }
};

struct Parser {
  const std::vector<Token>* toks;
  std::size_t p = 0;
  Program& prog;
  ParseLimits limits;
  int depth = 0;
  int max_depth;
  Scope* scope = nullptr;
  std::vector<CallNode*> calls;
  int anon_counter = 0;
  std::unordered_map<std::string, std::uint32_t> top_consts;
  std::vector<ListNode*> blocks;  // enclosing blocks; null for a program's top level

  Parser(const std::vector<Token>& t, Program& pr, ParseLimits l)
      : toks(&t), prog(pr), limits(l), max_depth(l.max_depth) {}

  [[noreturn]] void fail(std::string msg, Pos pos) { throw SyntaxError{std::move(msg), pos}; }
  const Token& cur() const { return (*toks)[p]; }
  const Token& look(std::size_t k = 1) const {
    std::size_t q = std::min(p + k, toks->size() - 1);
    return (*toks)[q];
  }
  bool is(std::string_view s) const { return cur().is(s); }
  bool accept(std::string_view s) {
    if (is(s)) {
      ++p;
      return true;
    }
    return false;
  }
  std::string tok_desc(const Token& t) const {
    switch (t.t) {
      case T::Eof: return "end of script";
      case T::Int: return std::to_string(t.i);
      case T::Float: return format_float(t.f);
      case T::Str:
      case T::Interp: return "string";
      case T::Char: return "character";
      default: return t.s;
    }
  }
  void expect(std::string_view s, std::string_view why = {}) {
    if (!accept(s)) {
      if (cur().t == T::Eof && s == "}") fail("Expecting '}' to end this block", cur().pos);
      std::string msg = "Expecting '";
      msg.append(s);
      msg.push_back('\'');
      if (!why.empty()) {
        msg.push_back(' ');
        msg.append(why);
      }
      fail(msg, cur().pos);
    }
  }

  template <class N, class... A>
  N* make(A&&... a) {
    auto n = std::make_unique<N>(std::forward<A>(a)...);
    N* raw = n.get();
    prog.nodes.push_back(std::move(n));
    return raw;
  }

  struct DepthGuard {
    Parser& ps;
    explicit DepthGuard(Parser& p, Pos pos) : ps(p) {
      if (++ps.depth > ps.max_depth) ps.fail("Expression exceeds maximum complexity", pos);
    }
    ~DepthGuard() { --ps.depth; }
  };

  std::string ident(std::string_view what) {
    const Token& t = cur();
    if (t.t != T::Ident) fail("Expecting name of " + std::string(what), t.pos);
    if (kKeywords.count(t.s)) fail("'" + t.s + "' is a reserved keyword", t.pos);
    if (t.s == "_") fail("Expecting name of " + std::string(what), t.pos);
    ++p;
    return t.s;
  }

  // ---- scopes ----
  std::uint32_t declare(const std::string& name, bool is_const) {
    std::uint32_t s = scope->new_slot();
    scope->vars.push_back({name, s, is_const});
    return s;
  }
  // Returns the slot of `name` in scope `sc`, capturing through closures.
  std::int64_t resolve_in(Scope* sc, const std::string& name, bool* is_const) {
    for (auto it = sc->vars.rbegin(); it != sc->vars.rend(); ++it)
      if (it->name == name) {
        if (is_const) *is_const = it->is_const;
        return it->slot;
      }
    for (auto& [n, s] : sc->captures)
      if (n == name) return s;
    if (sc->closure && sc->parent) {
      std::int64_t outer = resolve_in(sc->parent, name, nullptr);
      if (outer < 0) return -1;
      std::uint32_t s = sc->new_slot();
      sc->captures.push_back({name, s});
      sc->def->capture_slots.push_back(s);
      sc->closure->outer_slots.push_back(static_cast<std::uint32_t>(outer));
      return s;
    }
    return -1;
  }

  // ---- program ----
  void parse_program() {
    FnDef* main = new_fn("");
    prog.main = main;
    Scope top;
    top.def = main;
    top.top_level = true;
    scope = &top;
    auto* block = make<ListNode>(NK::Block, cur().pos);
    blocks.push_back(nullptr);
    parse_statements(block, true);
    blocks.pop_back();
    main->body = block;
    for (auto& var : top.vars) prog.top_vars.emplace_back(var.name, var.slot);
    scope = nullptr;
    // Calls to script functions are bound now that every definition is known.
    for (auto* c : calls) {
      for (const Program* pr = &prog; pr && !c->script; pr = pr->outer)
        c->script = pr->find_fn(c->name, c->args.size());
      if (c->k == NK::MethodCall)
        for (const Program* pr = &prog; pr; pr = pr->outer) {
          auto it = pr->by_name.find(c->name);
          if (it == pr->by_name.end()) continue;
          for (auto* f : it->second)
            if (!f->this_type.empty()) c->typed = true;  // chosen by receiver type at run time
        }
    }
  }

  // Variables visible here by name, for f!(...) and eval(...).
  VisibleVars visible_now() const {
    VisibleVars v;
    for (auto& [n, s] : scope->captures) v.emplace_back(n, s);
    for (auto& var : scope->vars) v.emplace_back(var.name, var.slot);
    return v;
  }

  // Whether an expression cannot continue here (after break/return/...).
  bool at_expr_end() const {
    const Token& t = cur();
    if (t.t == T::Eof) return true;
    if (t.t != T::Punct) return false;
    return t.s == ";" || t.s == "}" || t.s == ")" || t.s == "]" || t.s == "," || t.s == "=>";
  }

  // `lhs op= rhs` after an expression; the expression itself otherwise.
  Node* maybe_assign(Node* e, bool* assigned) {
    static const std::pair<std::string_view, Op> assign_ops[] = {
        {"=", Op::None},  {"+=", Op::Add},  {"-=", Op::Sub},  {"*=", Op::Mul},    {"/=", Op::Div},   {"%=", Op::Mod},
        {"**=", Op::Pow}, {"<<=", Op::Shl}, {">>=", Op::Shr}, {"&=", Op::BitAnd}, {"|=", Op::BitOr}, {"^=", Op::BitXor},
    };
    for (auto& [txt, op] : assign_ops) {
      if (is(txt) && cur().t == T::Punct) {
        Pos apos = cur().pos;
        check_assignable(e, apos);
        ++p;
        Node* rhs = parse_expr();
        if (assigned) *assigned = true;
        return make<AssignNode>(apos, op, e, rhs);
      }
    }
    return e;
  }

  FnDef* new_fn(std::string name) {
    prog.fns.push_back(std::make_unique<FnDef>());
    FnDef* f = prog.fns.back().get();
    f->name = std::move(name);
    return f;
  }

  void parse_statements(ListNode* block, bool top) {
    for (;;) {
      while (accept(";")) {
      }
      if (top ? cur().t == T::Eof : is("}")) break;
      if (cur().t == T::Eof) fail("Expecting '}' to end this block", cur().pos);
      bool needs_semi = false;
      Node* s = parse_statement(&needs_semi);
      if (s) block->items.push_back(s);
      if (needs_semi) {
        if (accept(";")) continue;
        if (top ? cur().t == T::Eof : is("}")) break;
        if (cur().t == T::Eof) fail("Expecting '}' to end this block", cur().pos);
        fail("Expecting ';' to terminate this statement", cur().pos);
      }
    }
  }

  Node* parse_block() {
    Pos pos = cur().pos;
    DepthGuard g(*this, pos);
    expect("{");
    auto* block = make<ListNode>(NK::Block, pos);
    std::size_t saved = scope->vars.size();
    blocks.push_back(block);
    parse_statements(block, false);
    blocks.pop_back();
    scope->vars.resize(saved);
    expect("}");
    return block;
  }

  bool block_like(const Node* n) const {
    switch (n->k) {
      case NK::Block:
      case NK::If:
      case NK::While:
      case NK::Loop:
      case NK::For:
      case NK::Switch:
      case NK::Try: return true;
      default: return false;
    }
  }

  Node* parse_statement(bool* needs_semi) {
    const Token& t = cur();
    Pos pos = t.pos;
    if (t.t == T::Ident) {
      if (t.s == "let" || t.s == "const") {
        bool is_const = t.s == "const";
        ++p;
        Pos npos = cur().pos;
        std::string name = ident("a variable");
        Node* init = nullptr;
        if (accept("=")) {
          init = parse_expr();
        } else if (is_const) {
          fail("Expecting '=' to assign a value to the constant", cur().pos);
        }
        std::uint32_t slot = declare(name, is_const);
        auto* n = make<LetNode>(npos, slot, init);
        if (is_const && scope->top_level && !scope->closure) n->global_name = name;
        *needs_semi = true;
        return n;
      }
      if (t.s == "fn" || (t.s == "private" && look().is("fn"))) {
        if (!scope->top_level || scope->closure || depth > 0)
          fail("Function definitions must be at global level and cannot be inside a block or another function", pos);
        bool is_private = t.s == "private";
        if (is_private) ++p;
        ++p;
        parse_fn_def()->is_private = is_private;
        return nullptr;
      }
      if (t.s == "while" || t.s == "loop" || t.s == "do" || t.s == "for") return parse_loop();
      if (t.s == "break" || t.s == "continue") {
        if (scope->loop_depth == 0) fail("Break statement should only be used inside a loop", pos);
        bool brk = t.s == "break";
        ++p;
        Node* v = nullptr;
        if (brk && !is(";") && !is("}") && cur().t != T::Eof) v = parse_expr();
        *needs_semi = true;
        return make<FlowNode>(brk ? NK::Break : NK::Continue, pos, v);
      }
      if (t.s == "return" || t.s == "throw") {
        bool ret = t.s == "return";
        ++p;
        Node* v = nullptr;
        if (!is(";") && !is("}") && cur().t != T::Eof) v = parse_expr();
        *needs_semi = true;
        return make<FlowNode>(ret ? NK::Return : NK::Throw, pos, v);
      }
      if (t.s == "import") {
        ++p;
        Node* path = parse_expr();
        std::string alias;
        if (accept("as")) alias = ident("a module alias");
        *needs_semi = true;
        return make<ImportNode>(pos, path, alias);
      }
      if (t.s == "export") return parse_export(needs_semi);
      // At the start of a statement these are statements: a following
      // `[` or `(` begins the next statement, not an index or a call.
      if (t.s == "if") return parse_if();
      if (t.s == "switch") return parse_switch();
      if (t.s == "try") return parse_try();
    }
    if (t.is("{") && t.t == T::Punct) return parse_block();
    Node* e = parse_expr();
    // Assignment is a statement.
    bool assigned = false;
    Node* a = maybe_assign(e, &assigned);
    if (assigned) {
      *needs_semi = true;
      return a;
    }
    *needs_semi = !block_like(e);
    return e;
  }

  // export let x = 1; export const X = 2; export x; export x as y;
  Node* parse_export(bool* needs_semi) {
    Pos pos = cur().pos;
    if (!scope->top_level || scope->closure || depth > 0) fail("Export statement can only appear at global level", pos);
    ++p;
    if (is("let") || is("const")) {
      Node* n = parse_statement(needs_semi);
      auto* l = static_cast<LetNode*>(n);
      prog.exports.emplace_back(scope->vars.back().name, l->slot);
      return n;
    }
    do {
      Pos vpos = cur().pos;
      std::string name = ident("a variable");
      std::int64_t slot = resolve_in(scope, name, nullptr);
      if (slot < 0) fail("Variable not found: " + name, vpos);
      std::string as = name;
      if (accept("as")) as = ident("a variable");
      prog.exports.emplace_back(as, static_cast<std::uint32_t>(slot));
    } while (accept(","));
    *needs_semi = true;
    return nullptr;
  }

  void check_assignable(Node* e, Pos pos) {
    Node* root = e;
    while (true) {
      if (root->k == NK::Index) {
        root = static_cast<IndexNode*>(root)->target;
      } else if (root->k == NK::Prop) {
        root = static_cast<PropNode*>(root)->target;
      } else {
        break;
      }
    }
    if (root->k == NK::Local) {
      auto* l = static_cast<LocalNode*>(root);
      bool is_const = false;
      resolve_in(scope, l->name, &is_const);
      if (is_const) fail("Cannot assign to a constant: " + l->name, pos);
      return;
    }
    if (root->k == NK::This || root->k == NK::Unresolved) return;
    fail("Assignment to an unsupported target", pos);
  }

  FnDef* parse_fn_def() {
    std::string this_type;
    if ((cur().t == T::Str || cur().t == T::Ident) && look().is(".") && look().t == T::Punct) {
      // fn "T".name(...) or fn int.name(...): a method only for receivers of type T
      this_type = cur().s;
      if (this_type == "int") this_type = "i64";
      if (this_type == "float") this_type = "f64";
      p += 2;
    }
    Pos npos = cur().pos;
    std::string name = ident("a function");
    FnDef* f = new_fn(name);
    f->pos = npos;
    f->this_type = this_type;
    Scope sc;
    sc.def = f;
    Scope* saved = scope;
    scope = &sc;
    expect("(", "after the function name");
    std::vector<std::string> params;
    if (!is(")")) {
      do {
        if (is(")")) break;  // trailing comma
        Pos ppos = cur().pos;
        std::string pn = ident("a parameter");
        if (std::find(params.begin(), params.end(), pn) != params.end())
          fail("Duplicated parameter '" + pn + "' in function '" + name + "'", ppos);
        params.push_back(pn);
        declare(pn, false);
      } while (accept(","));
    }
    expect(")", "to close the parameters list");
    f->nparams = static_cast<std::uint32_t>(params.size());
    f->param_names = params;
    if (auto it = prog.by_name.find(name); it != prog.by_name.end())
      for (auto* g : it->second)
        if (g->nparams == f->nparams && g->this_type == this_type)
          fail("Function '" + name + "' with the same number of parameters already exists", npos);
    int saved_max = max_depth, saved_depth = depth;
    max_depth = limits.max_fn_depth;
    depth = 0;
    f->body = parse_block();
    max_depth = saved_max;
    depth = saved_depth;
    scope = saved;
    prog.by_name[name].push_back(f);
    return f;
  }

  Node* parse_loop() {
    const Token& t = cur();
    Pos pos = t.pos;
    std::string kw = t.s;
    ++p;
    if (kw == "for") {
      bool paren = accept("(");
      std::size_t saved = scope->vars.size();
      Pos vpos = cur().pos;
      std::string vname = ident("a variable");
      std::string iname;
      if (paren) {
        expect(",");
        iname = ident("a counter variable");
        expect(")");
      }
      if (!accept("in")) fail("Expecting 'in' after the iteration variable", cur().pos);
      Node* iter = parse_expr();
      std::uint32_t vslot = declare(vname, false);
      std::int64_t islot = -1;
      if (!iname.empty()) islot = declare(iname, false);
      ++scope->loop_depth;
      Node* body = parse_block();
      --scope->loop_depth;
      scope->vars.resize(saved);
      auto* n = make<ForNode>(vpos, vslot, iter, body);
      n->idx = islot;
      n->pos = pos;
      return n;
    }
    if (kw == "while") {
      auto* n = make<LoopNode>(NK::While, pos);
      n->cond = parse_expr();
      ++scope->loop_depth;
      n->body = parse_block();
      --scope->loop_depth;
      return n;
    }
    if (kw == "loop") {
      auto* n = make<LoopNode>(NK::Loop, pos);
      ++scope->loop_depth;
      n->body = parse_block();
      --scope->loop_depth;
      return n;
    }
    // do { } while|until cond
    auto* n = make<LoopNode>(NK::DoWhile, pos);
    ++scope->loop_depth;
    n->body = parse_block();
    --scope->loop_depth;
    if (accept("until")) {
      n->until = true;
    } else if (!accept("while")) {
      fail("Expecting 'while' or 'until' after the 'do' block", cur().pos);
    }
    n->cond = parse_expr();
    return n;
  }

  // ---- expressions ----
  static int infix_prec(const Token& t, Op* op, NK* kind) {
    if (t.t != T::Punct && !(t.t == T::Ident && t.s == "in")) return -1;
    const std::string& s = t.s;
    *kind = NK::Binary;
    struct E {
      std::string_view s;
      int prec;
      Op op;
      NK k;
    };
    static const E table[] = {
        {"??", 135, Op::None, NK::Coalesce}, {"||", 30, Op::None, NK::Or},     {"|", 30, Op::BitOr, NK::Binary},
        {"^", 30, Op::BitXor, NK::Binary},   {"&&", 60, Op::None, NK::And},    {"&", 60, Op::BitAnd, NK::Binary},
        {"==", 90, Op::Eq, NK::Binary},      {"!=", 90, Op::Ne, NK::Binary},   {"in", 110, Op::None, NK::In},
        {"!in", 110, Op::Ne, NK::In},        {"<", 130, Op::Lt, NK::Binary},   {"<=", 130, Op::Le, NK::Binary},
        {">", 130, Op::Gt, NK::Binary},      {">=", 130, Op::Ge, NK::Binary},  {"..", 140, Op::None, NK::MakeRange},
        {"..=", 140, Op::Eq, NK::MakeRange}, {"+", 150, Op::Add, NK::Binary},  {"-", 150, Op::Sub, NK::Binary},
        {"*", 180, Op::Mul, NK::Binary},     {"/", 180, Op::Div, NK::Binary},  {"%", 180, Op::Mod, NK::Binary},
        {"**", 190, Op::Pow, NK::Binary},    {"<<", 210, Op::Shl, NK::Binary}, {">>", 210, Op::Shr, NK::Binary},
    };
    for (auto& e : table)
      if (s == e.s) {
        *op = e.op;
        *kind = e.k;
        return e.prec;
      }
    return -1;
  }

  Node* parse_expr() { return parse_bp(0); }

  Node* parse_bp(int min_prec) {
    DepthGuard g(*this, cur().pos);
    Node* lhs = parse_unary();
    for (;;) {
      Op op;
      NK kind;
      int prec = infix_prec(cur(), &op, &kind);
      if (prec < 0 || prec < min_prec) break;
      Pos pos = cur().pos;
      ++p;
      bool right = op == Op::Pow && kind == NK::Binary;
      if (kind == NK::MakeRange && at_expr_end()) {
        // `a..` and `a..=` run to the end
        auto* open = make<BinNode>(kind, pos, op, lhs,
                                   make<ConstNode>(pos, Value(std::numeric_limits<std::int64_t>::max())));
        open->flag = op == Op::Eq;
        lhs = open;
        continue;
      }
      Node* rhs = parse_bp(right ? prec : prec + 1);
      auto* n = make<BinNode>(kind, pos, op, lhs, rhs);
      if (kind == NK::In) n->flag = op == Op::Ne;
      if (kind == NK::MakeRange) n->flag = op == Op::Eq;
      lhs = n;
    }
    return lhs;
  }

  Node* parse_unary() {
    const Token& t = cur();
    if (t.t == T::Punct && (t.s == ".." || t.s == "..=")) {
      // `..b` starts at 0
      Pos pos = t.pos;
      DepthGuard g(*this, pos);
      bool incl = t.s == "..=";
      ++p;
      if (at_expr_end()) {
        // `..` and `..=` alone are the whole range
        auto* whole = make<BinNode>(NK::MakeRange, pos, Op::None, make<ConstNode>(pos, Value(0)),
                                    make<ConstNode>(pos, Value(std::numeric_limits<std::int64_t>::max())));
        whole->flag = incl;
        return whole;
      }
      Node* hi = parse_bp(141);
      auto* n = make<BinNode>(NK::MakeRange, pos, incl ? Op::Eq : Op::None, make<ConstNode>(pos, Value(0)), hi);
      n->flag = incl;
      return n;
    }
    if (t.t == T::Punct && (t.s == "-" || t.s == "+" || t.s == "!")) {
      Pos pos = t.pos;
      DepthGuard g(*this, pos);
      std::string s = t.s;
      ++p;
      if (s == "-" && (cur().t == T::Int || cur().t == T::Float) && !look().is(".") && !look().is("[")) {
        // Fold negative literals; -9223372036854775808 is a valid integer.
        const Token& n = cur();
        ++p;
        if (n.t == T::Int) return make<ConstNode>(pos, Value(-n.i));
        if (n.int_min) return make<ConstNode>(pos, Value(std::numeric_limits<std::int64_t>::min()));
        return make<ConstNode>(pos, Value(-n.f));
      }
      Node* a = parse_unary();
      return make<UnaryNode>(s == "-" ? NK::Neg : s == "+" ? NK::Plus : NK::Not, pos, a);
    }
    return parse_postfix(parse_primary());
  }

  Node* parse_postfix(Node* e) {
    for (;;) {
      const Token& t = cur();
      if (t.t != T::Punct) break;
      if (t.s == "." || t.s == "?.") {
        bool safe = t.s == "?.";
        ++p;
        const Token& nt = cur();
        if (nt.t != T::Ident) fail("Expecting name of a property", nt.pos);
        std::string name = nt.s;
        Pos npos = nt.pos;
        ++p;
        if (is("(")) {
          auto* c = make<CallNode>(NK::MethodCall, npos, name);
          c->target = e;
          c->safe = safe;
          parse_args(c);
          calls.push_back(c);
          e = c;
        } else {
          auto* pn = make<PropNode>(npos, e, name);
          pn->safe = safe;
          e = pn;
        }
        continue;
      }
      if (t.s == "[" || t.s == "?[") {
        bool safe = t.s == "?[";
        Pos pos = t.pos;
        ++p;
        Node* idx = parse_expr();
        expect("]", "to close the index");
        auto* in = make<IndexNode>(pos, e, idx);
        in->safe = safe;
        e = in;
        continue;
      }
      break;
    }
    return e;
  }

  void parse_args(CallNode* c) {
    expect("(");
    if (!is(")")) {
      do {
        if (is(")")) break;
        c->args.push_back(parse_expr());
      } while (accept(","));
    }
    expect(")", "to close the arguments list of this function call");
  }

  Node* parse_primary() {
    const Token& t = cur();
    Pos pos = t.pos;
    switch (t.t) {
      case T::Eof: fail("Script is incomplete", pos);
      case T::Int: ++p; return make<ConstNode>(pos, Value(t.i));
      case T::Float: ++p; return make<ConstNode>(pos, Value(t.f));
      case T::Char: ++p; return make<ConstNode>(pos, Value(t.c));
      case T::Str: ++p; return make<ConstNode>(pos, Value(t.s));
      case T::Interp: {
        ++p;
        auto* n = make<ListNode>(NK::Interp, pos);
        for (auto& part : *t.parts) {
          if (!part.is_expr) {
            n->items.push_back(make<ConstNode>(pos, Value(part.text)));
            continue;
          }
          const std::vector<Token>* saved = toks;
          std::size_t saved_p = p;
          toks = &part.toks;
          p = 0;
          // ${...} holds statements; the last one's value is inserted.
          DepthGuard g(*this, pos);
          auto* block = make<ListNode>(NK::Block, pos);
          std::size_t saved_vars = scope->vars.size();
          blocks.push_back(block);
          parse_statements(block, true);
          blocks.pop_back();
          scope->vars.resize(saved_vars);
          toks = saved;
          p = saved_p;
          n->items.push_back(block);
        }
        return n;
      }
      case T::Punct: break;
      case T::Ident: return parse_ident_primary();
    }
    const std::string& s = t.s;
    if (s == "(") {
      ++p;
      if (accept(")")) return make<ConstNode>(pos, Value());
      Node* e = parse_expr();
      expect(")", "for a matching ( in this expression");
      return e;
    }
    if (s == "[") {
      ++p;
      auto* n = make<ListNode>(NK::ArrayLit, pos);
      while (!is("]")) {
        n->items.push_back(parse_expr());
        if (!accept(",")) break;
      }
      expect("]", "to end this array literal");
      return n;
    }
    if (s == "#{") {
      ++p;
      auto* n = make<MapLitNode>(pos);
      while (!is("}")) {
        const Token& k = cur();
        std::string key;
        if (k.t == T::Ident || k.t == T::Str) {
          key = k.s;
        } else {
          fail("Expecting name of a property", k.pos);
        }
        ++p;
        expect(":", "to follow the property name in this object map literal");
        Node* v = parse_expr();
        bool replaced = false;
        for (auto& kv : n->items)
          if (kv.first == key) {
            kv.second = v;
            replaced = true;
          }
        if (!replaced) n->items.push_back({key, v});
        if (!accept(",")) break;
      }
      expect("}", "to end this object map literal");
      return n;
    }
    if (s == "{") return parse_block();
    if (s == "|" || s == "||") return parse_closure();
    fail("Unexpected '" + s + "'", pos);
  }

  Node* parse_closure() {
    Pos pos = cur().pos;
    DepthGuard g(*this, pos);
    FnDef* f = new_fn("anon$" + std::to_string(++anon_counter));
    f->is_closure = true;
    f->pos = pos;
    auto* cn = make<ClosureNode>(pos, f);
    Scope sc;
    sc.def = f;
    sc.parent = scope;
    sc.closure = cn;
    Scope* saved = scope;
    scope = &sc;
    std::uint32_t np = 0;
    if (accept("||")) {
    } else {
      expect("|");
      while (!is("|")) {
        std::string pn = ident("a parameter");
        declare(pn, false);
        ++np;
        if (!accept(",")) break;
      }
      expect("|", "to close the parameters list of this closure");
    }
    f->nparams = np;
    // The body is a block (a method may follow the closure: `|x| {...}.curry(1)`)
    // or one expression or assignment; `return` inside it leaves the closure.
    Node* body = is("{") ? parse_block() : maybe_assign(parse_expr(), nullptr);
    f->body = body;
    scope = saved;
    return cn;
  }

  Node* parse_ident_primary() {
    const Token& t = cur();
    Pos pos = t.pos;
    const std::string& s = t.s;
    if (s == "true" || s == "false") {
      ++p;
      return make<ConstNode>(pos, Value(s == "true"));
    }
    if (s == "if") return parse_if();
    if (s == "switch") return parse_switch();
    if (s == "try") return parse_try();
    if (s == "while" || s == "loop" || s == "do" || s == "for") return parse_loop();
    if (s == "this") {
      ++p;
      return make<NameNode>(NK::This, pos, "this");
    }
    if (s == "global" && look().is("::")) {
      p += 2;
      const Token& n = cur();
      if (n.t != T::Ident) fail("Expecting name of a variable", n.pos);
      ++p;
      return make<NameNode>(NK::GlobalConst, n.pos, n.s);
    }
    if (s == "break" || s == "continue" || s == "return" || s == "throw") {
      // Also usable as expressions: `x ?? return 0`, `0 => continue`.
      bool loop_kw = s == "break" || s == "continue";
      if (loop_kw && scope->loop_depth == 0) fail("Break statement should only be used inside a loop", pos);
      NK k = s == "break" ? NK::Break : s == "continue" ? NK::Continue : s == "return" ? NK::Return : NK::Throw;
      ++p;
      Node* v = nullptr;
      if (k != NK::Continue && !at_expr_end()) v = parse_expr();
      return make<FlowNode>(k, pos, v);
    }
    if (s == "fn" || s == "let" || s == "const") fail("Unexpected '" + s + "'", pos);
    if (s == "_") fail("Unexpected '_'", pos);
    if (kKeywords.count(s)) fail("'" + s + "' is a reserved keyword", pos);
    std::string name = s;
    ++p;
    if (is("(")) {
      if (name == "is_def_var") {
        // Resolved here: variables live in slots, not in a run-time scope.
        auto* c = make<CallNode>(NK::Call, pos, name);
        parse_args(c);
        if (c->args.size() == 1 && c->args[0]->k == NK::Const && static_cast<ConstNode*>(c->args[0])->v.is_string()) {
          std::string vn = static_cast<ConstNode*>(c->args[0])->v.as_std_string();
          return make<ConstNode>(pos, Value(resolve_in(scope, vn, nullptr) >= 0));
        }
        calls.push_back(c);
        return c;
      }
      auto* c = make<CallNode>(NK::Call, pos, name);
      parse_args(c);
      c->var_slot = resolve_in(scope, name, nullptr);
      if (name == "eval") {
        c->is_eval = true;
        c->visible = visible_now();
        if (!blocks.empty() && blocks.back()) blocks.back()->scoped = true;
      }
      calls.push_back(c);
      return c;
    }
    if (is("!") && look().is("(") && cur().t == T::Punct) {
      // f!(...) runs the script function in the caller's scope.
      ++p;
      auto* c = make<CallNode>(NK::Call, pos, name);
      parse_args(c);
      c->caller_scope = true;
      c->visible = visible_now();
      calls.push_back(c);
      return c;
    }
    if (is("::")) {
      // alias::name or alias::f(...) of an imported module
      ++p;
      Pos npos = cur().pos;
      if (cur().t != T::Ident) fail("Expecting name of a function or variable", npos);
      std::string member = cur().s;
      ++p;
      if (is("::")) fail("Nested modules are not supported", cur().pos);
      if (is("(")) {
        auto* c = make<CallNode>(NK::Call, pos, member);
        c->module = name;
        parse_args(c);
        return c;
      }
      return make<ModVarNode>(npos, name, member);
    }
    std::int64_t slot = resolve_in(scope, name, nullptr);
    if (slot < 0) return make<NameNode>(NK::Unresolved, pos, name);
    return make<LocalNode>(pos, static_cast<std::uint32_t>(slot), name);
  }

  Node* parse_if() {
    Pos pos = cur().pos;
    ++p;
    Node* cond = parse_expr();
    Node* then = parse_block();
    Node* els = nullptr;
    if (accept("else")) {
      if (is("if")) {
        els = parse_if();
      } else {
        els = parse_block();
      }
    }
    return make<IfNode>(pos, cond, then, els);
  }

  Value const_value(Node* n, Pos pos) {
    if (n->k == NK::Const) return static_cast<ConstNode*>(n)->v;
    fail("Expecting a constant", pos);
  }

  Node* parse_switch() {
    Pos pos = cur().pos;
    ++p;
    Node* subject = parse_expr();
    auto* sw = make<SwitchNode>(pos, subject);
    expect("{", "to start a switch block");
    while (!is("}")) {
      SwitchCase c;
      Pos cpos = cur().pos;
      if (cur().t == T::Ident && cur().s == "_") {
        ++p;
        c.wildcard = true;
      } else {
        for (;;) {
          Node* v = parse_bp(141);  // above ranges
          if (is("..") || is("..=")) {
            bool incl = is("..=");
            ++p;
            Node* hi = parse_bp(141);
            Value lo_v = const_value(v, cpos), hi_v = const_value(hi, cpos);
            if (!lo_v.is_int() || !hi_v.is_int()) fail("Expecting an integer range", cpos);
            c.is_range = true;
            c.lo = lo_v.as_int();
            c.hi = hi_v.as_int();
            c.inclusive = incl;
            break;
          }
          c.values.push_back(const_value(v, cpos));
          if (!accept("|")) break;
        }
      }
      if (accept("if")) c.guard = parse_expr();
      expect("=>", "in this switch case");
      if (is("{")) {
        c.body = parse_block();
        accept(",");
      } else {
        c.body = maybe_assign(parse_expr(), nullptr);
        if (!accept(",") && !is("}")) fail("Expecting ',' to separate the items of this switch block", cur().pos);
      }
      sw->cases.push_back(std::move(c));
    }
    expect("}");
    return sw;
  }

  Node* parse_try() {
    Pos pos = cur().pos;
    ++p;
    Node* body = parse_block();
    if (!accept("catch")) fail("Expecting 'catch' after the try block", cur().pos);
    std::size_t saved = scope->vars.size();
    std::int64_t slot = -1;
    if (accept("(")) {
      std::string vn = ident("the error variable");
      slot = declare(vn, false);
      expect(")", "to enclose the catch variable");
    }
    Node* handler = parse_block();
    scope->vars.resize(saved);
    auto* n = make<TryNode>(pos, body, handler);
    n->slot = slot;
    return n;
  }
};

}  // namespace

std::shared_ptr<Program> parse_program(std::string_view src, const ParseLimits& limits, const Program* outer) {
  auto prog = std::make_shared<Program>();
  prog->outer = outer;
  std::vector<Token> toks = tokenize(src);
  Parser ps(toks, *prog, limits);
  ps.parse_program();
  return prog;
}

}  // namespace qv_rhai
