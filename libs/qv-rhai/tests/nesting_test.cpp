// Deeply nested values: building, freeing, printing, comparing, copying and
// converting them must never take the process down.
#include <gtest/gtest.h>

#include <string>

#include "qv_rhai/engine.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Run the whole test binary with locals on ASan's fake stack, where the
// addresses of locals say nothing about the depth of the machine stack.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif

namespace {

std::string run(const std::string& script) {
  qv_rhai::Engine engine;
  std::string printed;
  engine.on_print([&printed](std::string_view s) { printed = std::to_string(s.size()); });
  engine.on_debug([&printed](std::string_view s, int, int) { printed = std::to_string(s.size()); });
  auto r = engine.eval(script);
  if (!r) return "!" + r.error().message;
  std::string v = r->to_debug();
  return printed.empty() ? v : printed + ":" + v;
}

const std::string kDeepArray = "let a = []; for i in 0..100000 { a = [a]; } ";
const std::string kDeepMap = "let a = #{}; for i in 0..100000 { a = #{x: a}; } ";

TEST(RhaiNesting, AMillionLevelsAreFreedAtTheEnd) {
  EXPECT_EQ(run("let a = []; for i in 0..1000000 { a = [a]; } 1"), "1");
  // the same value handed back to the embedder and freed there
  qv_rhai::Engine engine;
  auto r = engine.eval("let a = [1]; for i in 0..1000000 { a = [a, \"s\"]; } a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as_array().size(), 2u);
}

TEST(RhaiNesting, DeepValuesPrintCompareAndConvert) {
  struct Case {
    std::string script;
    std::string expected;
  } cases[] = {
      {kDeepArray + "a.to_string().len()", "200002"},
      {kDeepArray + "a.to_debug().len()", "200002"},
      {kDeepArray + "`${a}`.len()", "200002"},
      {kDeepArray + "print(a);", "200002:()"},
      {kDeepArray + "debug(a);", "200002:()"},
      {kDeepArray + "(\"\" + a).len()", "200002"},
      {kDeepMap + "a.to_json().len()", std::to_string(100000 * 6 + 2)},
      {kDeepMap + "let b = #{}; for i in 0..100000 { b = #{x: b}; } a == b", "true"},
      {kDeepMap + "let b = #{}; for i in 0..100000 { b = #{x: b}; } b.x = 1; a == b", "false"},
      {kDeepMap + "let b = #{}; for i in 0..100000 { b = #{y: b}; } a != b", "true"},
      {kDeepArray + "let b = []; for i in 0..100000 { b = [b]; } [a] == [b]", "true"},
      {kDeepArray + "[a].contains(a)", "true"},
      {kDeepArray + "let b = a; b.push(1); let c = a + [2]; [a.len(), b.len(), c.len()]", "[1, 2, 2]"},
      {kDeepArray + "let m = #{k: a}; let n = m; n.k = 0; m.k == a", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.script), c.expected) << c.script;
}

TEST(RhaiNesting, DeepValuesThroughTheEmbeddingApi) {
  qv_rhai::Engine engine;
  auto r = engine.eval(kDeepArray + "a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_display().size(), 200002u);
  qv_rhai::Value copy = *r;
  EXPECT_TRUE(copy.equals(*r));
}

TEST(RhaiNesting, StackCheckLetsOrdinaryScriptsRun) {
  // Under ASan with fake stacks the first statement must run, and deep
  // recursion still ends as an error rather than a crash.
  EXPECT_EQ(run("let x = 1; x + 1"), "2");
  EXPECT_EQ(run("fn f(n) { if n == 0 { 0 } else { 1 + f(n - 1) } } f(50)"), "50");
  std::string got = run("fn f(n) { f(n + 1) } f(0)");
  EXPECT_EQ(got.substr(0, 15), "!Stack overflow") << got;
}

}  // namespace
