// The embedding API as the script API uses it: registration, overloads,
// errors with positions, the exit signal, the progress hook, print/debug.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_rhai/engine.hpp"

using qv_rhai::Array;
using qv_rhai::Engine;
using qv_rhai::ErrorKind;
using qv_rhai::Kind;
using qv_rhai::Map;
using qv_rhai::NativeContext;
using qv_rhai::NativeResult;
using qv_rhai::Value;

namespace {

struct Recorder {
  std::vector<std::string> calls;
};

// An engine with a few natives shaped like the script API.
struct RhaiApi : ::testing::Test {
  Engine engine;
  Recorder rec;
  std::vector<std::string> printed;

  void SetUp() override {
    engine.on_print([this](std::string_view s) { printed.emplace_back(s); });
    engine.on_debug([this](std::string_view s, int line, int pos) {
      printed.push_back(std::to_string(line) + ":" + std::to_string(pos) + " | " + std::string(s));
    });
    engine.register_fn("move_to", {Kind::Int, Kind::Int}, [this](NativeContext&, std::span<Value> a) -> NativeResult {
      rec.calls.push_back("move_to " + std::to_string(static_cast<std::int32_t>(a[0].as_int())) + " " +
                          std::to_string(static_cast<std::int32_t>(a[1].as_int())));
      return Value();
    });
    engine.register_fn("click", {Kind::String}, [this](NativeContext&, std::span<Value> a) -> NativeResult {
      rec.calls.push_back("click " + std::string(a[0].as_string()));
      if (a[0].as_string() == "Nope") return NativeResult::error("anchor `Nope` not found in asset library");
      return Value();
    });
    engine.register_fn("read_text", {Kind::String}, [](NativeContext&, std::span<Value> a) -> NativeResult {
      return Value("deu:" + a[0].as_std_string());
    });
    engine.register_fn("read_text", {Kind::String, Kind::String},
                       [](NativeContext&, std::span<Value> a) -> NativeResult {
                         return Value(a[1].as_std_string() + ":" + a[0].as_std_string());
                       });
    engine.register_fn("to_json", {Kind::Any}, [](NativeContext&, std::span<Value> a) -> NativeResult {
      return Value(std::string(a[0].type_name()));
    });
    engine.register_fn("screen_size", {}, [](NativeContext&, std::span<Value>) -> NativeResult {
      Map m;
      m.emplace("w", Value(1280));
      m.emplace("h", Value(720));
      return Value(std::move(m));
    });
    engine.register_fn("exit_script", {}, [this](NativeContext&, std::span<Value>) -> NativeResult {
      rec.calls.push_back("exit");
      return NativeResult::exit();
    });
    engine.register_fn("exit_script", {Kind::String}, [this](NativeContext&, std::span<Value> a) -> NativeResult {
      rec.calls.push_back("exit " + a[0].as_std_string());
      return NativeResult::exit(a[0]);
    });
    engine.register_fn(
        "wait_for_any", {Kind::Array, Kind::Int}, [](NativeContext& ctx, std::span<Value> a) -> NativeResult {
          const Array& names = a[0].as_array();
          if (names.empty())
            return NativeResult::error(std::string(ctx.fn_name()) +
                                       ": Die Anchor-Liste ist leer — gib mindestens einen Anchor-Namen an.");
          for (auto& n : names)
            if (!n.is_string())
              return NativeResult::error(std::string(ctx.fn_name()) + ": Anchor-Namen müssen Strings sein, gefunden: " +
                                         std::string(n.type_name()) + ".");
          return names[0];
        });
  }

  std::string eval_text(const std::string& script) {
    auto r = engine.eval(script);
    if (!r) return "!" + r.error().message;
    return r->to_debug();
  }
};

TEST_F(RhaiApi, NativesMatchByArityAndKindWithoutConversion) {
  struct {
    const char* script;
    const char* expected;
  } cases[] = {
      {"move_to(4294967396, 0)", "()"},
      {"move_to(1.5, 2)", "!Function not found: move_to (f64, i64) (line 1, position 1)"},
      {"click(5)", "!Function not found: click (i64) (line 1, position 1)"},
      {"click('c')", "!Function not found: click (char) (line 1, position 1)"},
      {"read_text(\"a\")", "\"deu:a\""},
      {"read_text(\"a\", \"eng\")", "\"eng:a\""},
      {"read_text(\"a\", \"b\", \"c\")", "!Function not found: read_text (string, string, string)"},
      {"[to_json(()), to_json(1), to_json([1, \"a\"]), to_json(#{})]", "[\"()\", \"i64\", \"array\", \"map\"]"},
      {"screen_size().w", "1280"},
      {"\"OK\".click()", "()"},
      {"wait_for_any([\"OK\", 5], 0)",
       "!Runtime error: wait_for_any: Anchor-Namen müssen Strings sein, gefunden: i64. (line 1, position 1)"},
      {"wait_for_any([], 0)", "!Runtime error: wait_for_any: Die Anchor-Liste ist leer"},
      {"fn click(x) { \"script wins\" } click(\"a\")", "\"script wins\""},
  };
  for (auto& c : cases) {
    std::string got = eval_text(c.script);
    std::string want = c.expected;
    if (want[0] == '!') {
      EXPECT_EQ(got.substr(0, want.size()), want) << c.script;
    } else {
      EXPECT_EQ(got, want) << c.script;
    }
  }
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"move_to 100 0", "click OK"}));
}

TEST_F(RhaiApi, NativeErrorsAreCaughtAsTheirMessageAndRenderedWithPosition) {
  EXPECT_EQ(eval_text("let w = \"\";\ntry { click(\"Nope\"); } catch (e) { w = e; }\nw"),
            "\"anchor `Nope` not found in asset library\"");
  EXPECT_EQ(eval_text("\n  click(\"Nope\");"),
            "!Runtime error: anchor `Nope` not found in asset library (line 2, position 3)");
  auto r = engine.eval("click(\"Nope\")");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Runtime);
  EXPECT_EQ(r.error().value.as_string(), "anchor `Nope` not found in asset library");
  EXPECT_EQ(r.error().line, 1);
  EXPECT_EQ(r.error().position, 1);
}

TEST_F(RhaiApi, ExitSignalEndsTheScriptAsSuccessAndIsNotCaught) {
  auto r = engine.eval(
      "let n = 0; try { loop { n += 1; if n == 3 { exit_script(\"bye\"); } } } catch { click(\"catch\"); } click(\"after\");");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(engine.exited());
  EXPECT_EQ(r->as_string(), "bye");
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"exit bye"}));
  auto r2 = engine.eval("fn f() { exit_script(); } f(); click(\"x\");");
  ASSERT_TRUE(r2);
  EXPECT_TRUE(engine.exited());
  auto r3 = engine.eval("1 + 1");
  ASSERT_TRUE(r3);
  EXPECT_FALSE(engine.exited());
}

TEST_F(RhaiApi, PrintAndDebugAreRedirected) {
  ASSERT_TRUE(engine.eval("print(1.0); print(\"x\"); print([1, \"a\"]);\n  debug(\"hi\");"));
  EXPECT_EQ(printed, (std::vector<std::string>{"1.0", "x", "[1, \"a\"]", "2:3 | \"hi\""}));
}

TEST_F(RhaiApi, NativeCallbacksIntoScriptFunctions) {
  engine.register_fn("apply_twice", {Kind::FnPtr, Kind::Any},
                     [](NativeContext& ctx, std::span<Value> a) -> NativeResult {
                       Value x = a[1];
                       for (int i = 0; i < 2; ++i) {
                         NativeResult r = ctx.call_fn(a[0], std::span<const Value>(&x, 1));
                         if (!r.ok()) return r;
                         x = r.value();
                       }
                       return x;
                     });
  EXPECT_EQ(eval_text("apply_twice(|x| x * 3, 2)"), "18");
  EXPECT_EQ(eval_text("fn inc(x) { x + 1 } apply_twice(Fn(\"inc\"), 1)"), "3");
  EXPECT_EQ(eval_text("try { apply_twice(|x| { throw \"cb\"; }, 1) } catch (e) { e }"), "\"cb\"");
}

TEST(RhaiProgress, HookFromAnotherThreadStopsEndlessLoopsUncatchably) {
  for (const char* script :
       {"loop {}", "try { loop {} } catch { loop {} }", "fn f() { loop { let x = 1; } } try { f() } catch (e) { 1 }",
        "while true { try { [1].map(|x| x) } catch { } }"}) {
    Engine engine;
    std::atomic<bool> stop{false};
    std::uint64_t last_ops = 0;
    int stops_seen = 0;
    engine.on_progress([&](std::uint64_t ops) {
      last_ops = ops;
      bool s = stop.load(std::memory_order_relaxed);
      stops_seen += s;
      return s;
    });
    std::chrono::steady_clock::time_point stopped_at;
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      stopped_at = std::chrono::steady_clock::now();
      stop = true;
    });
    auto r = engine.eval(script);
    auto ended = std::chrono::steady_clock::now();
    t.join();
    ASSERT_FALSE(r) << script;
    EXPECT_EQ(r.error().kind, ErrorKind::Terminated) << script;
    EXPECT_EQ(r.error().message.substr(0, 17), "Script terminated") << script;
    // The first hook call after the flag is set ends the run; the loop
    // calls the hook every iteration, so that is immediate (a loose time
    // bound keeps a loaded CI machine from making this flaky).
    EXPECT_EQ(stops_seen, 1) << script;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - stopped_at).count(), 1000) << script;
    EXPECT_GT(last_ops, 0u);
  }
}

TEST(RhaiProgress, HookSeesStatementsIterationsAndCalls) {
  Engine engine;
  std::uint64_t calls = 0;
  engine.on_progress([&](std::uint64_t) {
    ++calls;
    return false;
  });
  ASSERT_TRUE(engine.eval("fn f() { 1 } for i in 0..100 { f(); }"));
  EXPECT_GE(calls, 300u);
}

TEST(RhaiLimits, DeepRecursionIsStackOverflowNotACrash) {
  Engine engine;
  auto r = engine.eval("fn f(n) { f(n + 1) } f(0)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::StackOverflow);
  EXPECT_EQ(r.error().message.substr(0, 14), "Stack overflow");
  // Not catchable either.
  auto r2 = engine.eval("fn f(n) { f(n + 1) } try { f(0) } catch { 5 }");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, ErrorKind::StackOverflow);
  // 64 nested calls are within the limit.
  auto r3 = engine.eval("fn f(n) { if n == 0 { 0 } else { 1 + f(n - 1) } } f(63)");
  ASSERT_TRUE(r3) << r3.error().message;
  EXPECT_EQ(r3->as_int(), 63);
  // Deep closures through natives also end in an error.
  auto r4 = engine.eval("fn g(a) { a.map(|x| g([x])) } g([1])");
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error().kind, ErrorKind::StackOverflow);
}

TEST(RhaiLimits, ExpressionDepthLimitsApplyInFunctionsToo) {
  Engine engine;
  std::string deep = std::string(70, '(') + "1" + std::string(70, ')');
  EXPECT_FALSE(engine.compile("fn f() { " + deep + " }"));
  engine.set_max_expr_depths(0, 0);
  EXPECT_TRUE(engine.compile("fn f() { " + deep + " }"));
}

TEST(RhaiEngine, CompileOnceEvaluateTwiceInEmptyScope) {
  Engine engine;
  auto ast = engine.compile("let x = 1; x += 1; x");
  ASSERT_TRUE(ast);
  EXPECT_EQ(engine.eval_ast(*ast)->as_int(), 2);
  EXPECT_EQ(engine.eval_ast(*ast)->as_int(), 2);
  auto bad = engine.compile("let = 5;");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Syntax);
  EXPECT_EQ(bad.error().message, "Syntax error: Expecting name of a variable (line 1, position 5)");
}

TEST(RhaiEngine, ValuesFromNativeCode) {
  Array a{Value(1), Value("x"), Value(2.5), Value(U'ü'), Value()};
  Value v(a);
  EXPECT_EQ(v.to_display(), "[1, \"x\", 2.5, 'ü', ()]");
  EXPECT_EQ(v.type_name(), "array");
  Value copy = v;
  copy.array_mut().push_back(Value(true));
  EXPECT_EQ(v.as_array().size(), 5u);
  EXPECT_EQ(copy.as_array().size(), 6u);
  EXPECT_EQ(Value("héllo").char_count(), 5u);
  EXPECT_TRUE(Value(42).equals(Value(42.0)));
  EXPECT_EQ(qv_rhai::kind_name(Kind::Unit), "()");
}

TEST(RhaiCli, RunnerPrintsValueOrErrorAndExitCode) {
  auto run = [](const std::string& args, std::string* out) {
    std::string cmd = std::string(QV_RHAI_RUN) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    out->clear();
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    return WEXITSTATUS(pclose(p));
  };
  std::string out;
  EXPECT_EQ(run("-e 'print(\"a\"); 1 + 1'", &out), 0);
  EXPECT_EQ(out, "a\n2\n");
  EXPECT_EQ(run("-e 'let x = 1;'", &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(run("-e '\"s\"'", &out), 0);
  EXPECT_EQ(out, "\"s\"\n");
  EXPECT_EQ(run("-e 'throw \"x\"'", &out), 1);
  EXPECT_EQ(out, "Runtime error: x (line 1, position 1)\n");
  EXPECT_EQ(run("/nonexistent/file.rhai", &out), 2);
  // A module is read from the script's own folder.
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qv-rhai-run-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "loop.rhai") << "export const N = 3;\nfn twice(x) { x * 2 }\n";
  std::ofstream(dir / "main.rhai") << "import \"loop\" as x; x::twice(x::N)\n";
  std::ofstream(dir / "other.rhai") << "import \"gone\" as g;\n";
  EXPECT_EQ(run(dir.string() + "/main.rhai", &out), 0);
  EXPECT_EQ(out, "6\n");
  EXPECT_EQ(run(dir.string() + "/other.rhai", &out), 1);
  EXPECT_EQ(out, "Module not found: gone (gone.rhai: No such file or directory) (line 1, position 1)\n");
  fs::remove_all(dir);
}

}  // namespace
