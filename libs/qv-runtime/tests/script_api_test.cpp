// The script API through whole script runs: fake capture, recording input and
// virtual clock, the real matcher, real files, real sh and real tesseract.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <cstdio>

#include <sys/resource.h>
#include <sys/stat.h>

#include <opencv2/imgproc.hpp>

#include "qv_log/log.hpp"
#include "qv_runtime/script_api.hpp"
#include "support/runtime_fixture.hpp"
#include "korvane_wait.hpp"

namespace qv_runtime::testing {
namespace {

using Call = RecordingInput::Call;

class ScriptApiTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    rt.emplace(make_runtime());
    add_anchor(*rt, "A", {patch_a});
    add_anchor(*rt, "B", {patch_b});
    capture->set_frame(frame_with(patch_a, 100, 200));
  }

  VoidResult run(const std::string& script) { return rt->run_script(script); }
  // The error text of a failed run, or "" on success.
  std::string run_error(const std::string& script) {
    auto r = run(script);
    return r ? std::string() : r.error().message();
  }
  std::vector<Call> calls() const { return input->calls(); }
  std::vector<std::string> script_lines(const qv_log::CaptureSink& sink, qv_log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : sink.records()) {
      if (r.target == "script" && r.level == level) out.push_back(r.message);
    }
    return out;
  }
  std::string tmp(const std::string& rel) const { return (root / rel).string(); }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  RgbaImage patch_a = noise_image(41, 20, 2);
  RgbaImage patch_b = noise_image(30, 30, 3);
  std::optional<Runtime> rt;
};

TEST_F(ScriptApiTest, CoordinatesAreCutToTheirLow32Bits) {
  ASSERT_TRUE(run("move_to(4294967396, 0); move_to(2147483648, -1); scroll(4294967297, -4294967298);"));
  const auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].op, "move");
  EXPECT_EQ(c[0].a, 100);
  EXPECT_EQ(c[0].b, 0);
  EXPECT_EQ(c[1].a, INT32_MIN);
  EXPECT_EQ(c[1].b, -1);
  EXPECT_EQ(c[2].op, "scroll");
  EXPECT_EQ(c[2].a, 1);
  EXPECT_EQ(c[2].b, -2);
}

TEST_F(ScriptApiTest, WrongArgumentKindsFindNoFunctionAndCallNothing) {
  for (const char* script : {"move_to(1.5, 2);", "key_down(5);", "read_csv(\"f\", ';');",
                             "read_text(\"a\", \"b\", \"c\");", "click();", "press_combo(\"Ctrl\", \"a\");"}) {
    SCOPED_TRACE(script);
    const std::string err = run_error(script);
    EXPECT_NE(err.find("script error: "), std::string::npos) << err;
    EXPECT_NE(err.find("Function not found"), std::string::npos) << err;
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(capture->captures(), 0);
  EXPECT_NE(run_error("move_to(1.5, 2);").find("Function not found: move_to (f64, i64)"), std::string::npos);
}

TEST_F(ScriptApiTest, AnchorNameListErrors) {
  EXPECT_NE(
      run_error("wait_for_any([\"OK\", 5], 0);")
          .find("script error: Runtime error: wait_for_any: Anchor-Namen müssen Strings sein, gefunden: i64. (line 1"),
      std::string::npos);
  EXPECT_EQ(capture->captures(), 0);
  EXPECT_NE(run_error("wait_for_any([], 0);")
                .find("wait_for_any: Die Anchor-Liste ist leer — gib mindestens einen Anchor-Namen an."),
            std::string::npos);
  // The try variant raises list errors too, and leaves the flag alone.
  const std::string err = run_error("try_wait_for_any([], 0);");
  EXPECT_NE(err.find("try_wait_for_any: Die Anchor-Liste ist leer"), std::string::npos) << err;
  EXPECT_FALSE(rt->anchor_missed());
  EXPECT_EQ(capture->captures(), 0);
}

TEST_F(ScriptApiTest, CaughtErrorsAreTheBareMessage) {
  qv_log::ScopedCapture cap;
  ASSERT_TRUE(run("try { click(\"Nope\"); } catch (e) { log_warn(e); } log_info(\"after\");"));
  EXPECT_EQ(script_lines(cap.sink(), qv_log::Level::Warn),
            std::vector<std::string>{"anchor `Nope` not found in asset library"});
  EXPECT_EQ(script_lines(cap.sink(), qv_log::Level::Info), std::vector<std::string>{"after"});

  const std::string err = run_error("let x = 1;\nclick(\"Nope\");");
  EXPECT_EQ(err.rfind("other: script error: Runtime error: anchor `Nope` not found in asset library (line 2, position ",
                      0),
            0u)
      << err;
}

TEST_F(ScriptApiTest, ExitScriptEndsTheRunNormally) {
  qv_log::ScopedCapture cap;
  ASSERT_TRUE(run("try { exit_script(); } catch (e) { log_warn(\"caught\"); } log_warn(\"after\");"));
  EXPECT_TRUE(script_lines(cap.sink(), qv_log::Level::Warn).empty());
  EXPECT_EQ(script_lines(cap.sink(), qv_log::Level::Info), std::vector<std::string>{"Skript per exit_script beendet"});
  cap.sink().clear();
  ASSERT_TRUE(run("for i in 0..10 { if i == 2 { exit_script(\"x\"); } log_info(`${i}`); }"));
  EXPECT_EQ(script_lines(cap.sink(), qv_log::Level::Info),
            (std::vector<std::string>{"0", "1", "Skript per exit_script beendetx"}));
}

TEST_F(ScriptApiTest, FunctionsShareTheRuntimeState) {
  ASSERT_TRUE(run("let hit = find(\"A\"); click(\"A\");"));
  const auto events = rt->recent_events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].path, "cache");
  EXPECT_EQ(events[1].path, "fullscreen");
  ASSERT_FALSE(input->calls_of("click").empty());
}

TEST_F(ScriptApiTest, HitMapAndScreenSize) {
  qv_log::ScopedCapture cap;
  ASSERT_TRUE(
      run("let h = find(\"A\"); log_info(to_json(h)); log_info(to_json(screen_size()));"
          "log_info(type_of(h.score));"));
  const auto lines = script_lines(cap.sink(), qv_log::Level::Info);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("{\"center_x\":120,\"center_y\":210,\"h\":20,\"score\":", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(",\"strategy\":\"GrayscaleNcc\",\"w\":41,\"x\":100,\"y\":200}"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1], "{\"h\":360,\"w\":640}");
  EXPECT_EQ(lines[2], "f64");

  capture->fail_with(CoreError::capture("portal weg"));
  EXPECT_NE(
      run_error("screen_size();")
          .find("Runtime error: screen_size: Bildschirmgröße konnte nicht ermittelt werden: screen capture failed: "
                "portal weg (line 1"),
      std::string::npos);
}

TEST_F(ScriptApiTest, KeysCombosAndButtons) {
  ASSERT_TRUE(
      run("press_combo([\"Ctrl\", \"Shift\"], \"s\"); press_combo([], \"a\"); key_down(\"A\"); key_up(\"A\");"
          "mouse_down(\"left\"); mouse_up(\"Right\"); press_key(\"x\");"));
  const auto c = calls();
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[0].op, "combo");
  EXPECT_EQ(c[0].a, 's');
  EXPECT_EQ(c[0].detail, "1,0,");
  EXPECT_EQ(c[1].op, "combo");
  EXPECT_EQ(c[1].a, 'a');
  EXPECT_EQ(c[1].detail, "");
  EXPECT_EQ(c[2].op, "key_down");
  EXPECT_EQ(c[2].a, 'A');
  EXPECT_EQ(c[3].op, "key_up");
  EXPECT_EQ(c[4].op, "down");
  EXPECT_EQ(c[4].detail, "Left");
  EXPECT_EQ(c[5].op, "up");
  EXPECT_EQ(c[5].detail, "Right");
  EXPECT_EQ(c[6].op, "key_down");
  EXPECT_EQ(c[7].op, "key_up");
  EXPECT_EQ(c[7].at_ms - c[6].at_ms, 10);

  const std::vector<std::pair<std::string, std::string>> failures = {
      {"press_combo([1], \"Foo\");", "Runtime error: press_combo: modifier must be string, got i64 (line 1"},
      {"press_combo([\"Foo\"], \"Bar\");", "Runtime error: other: unknown key string: `Bar` (line 1"},
      {"press_combo([\"Ctrl\", \"Foo\", \"Bar\"], \"a\");",
       "Runtime error: other: unknown modifier string: `Foo` (line 1"},
      {"key_down(\"F25\");", "Runtime error: other: function key out of range: `F25` (line 1"},
      {"key_up(\"ab\");", "Runtime error: other: unknown key string: `ab` (line 1"},
      {"press_key(\"Enterr\");", "Runtime error: other: unknown key string: `Enterr` (line 1"},
      {"mouse_down(\"LEFT\");", "Runtime error: unknown mouse button: `LEFT` (line 1"},
  };
  const auto before = calls().size();
  for (const auto& [script, want] : failures) {
    const std::string err = run_error(script);
    EXPECT_NE(err.find(want), std::string::npos) << script << " -> " << err;
  }
  EXPECT_EQ(calls().size(), before);
}

TEST_F(ScriptApiTest, TryWaitForSwallowsMissesAndSetsTheFlag) {
  qv_log::ScopedCapture cap;
  ASSERT_TRUE(run("if try_wait_for(\"nope\", 5000) { log_info(\"seen\"); } else { log_info(\"missing\"); }"));
  EXPECT_TRUE(rt->anchor_missed());
  EXPECT_EQ(capture->captures(), 0);  // an unknown name fails before any capture
  EXPECT_EQ(clock->total_sleep().count(), 0);
  EXPECT_EQ(script_lines(cap.sink(), qv_log::Level::Info), std::vector<std::string>{"missing"});
  const auto warns = cap.sink().find("try_wait_for: Anchor war nicht sichtbar (bedingter Zweig übersprungen)",
                                     "qv_runtime::script_api");
  ASSERT_EQ(warns.size(), 1u);
  ASSERT_EQ(warns[0].fields.size(), 1u);
  EXPECT_EQ(warns[0].fields[0].name, "anchor");
  EXPECT_EQ(warns[0].fields[0].value, "nope");

  // A fresh run clears the flag; a visible anchor leaves it clear.
  ASSERT_TRUE(run("if !try_wait_for(\"A\", 0) { throw \"not found\"; }"));
  EXPECT_FALSE(rt->anchor_missed());

  // Neither visible, time-out 0: one attempt, empty string, flag set.
  capture->set_frame(noise_image(640, 360, 9));
  const int before = capture->captures();
  cap.sink().clear();
  ASSERT_TRUE(run("let f = try_wait_for_any([\"A\", \"B\"], -7); log_info(`[${f}]`);"));
  EXPECT_EQ(capture->captures() - before, 1);
  EXPECT_TRUE(rt->anchor_missed());
  EXPECT_EQ(script_lines(cap.sink(), qv_log::Level::Info), std::vector<std::string>{"[]"});
  const auto any = cap.sink().find("try_wait_for_any: keiner der Anchors war sichtbar (bedingter Zweig übersprungen)",
                                   "qv_runtime::script_api");
  ASSERT_EQ(any.size(), 1u);
  EXPECT_EQ(any[0].fields[0].name, "anchors");
  EXPECT_EQ(any[0].fields[0].value, "[\"A\", \"B\"]");
}

TEST_F(ScriptApiTest, WaitsAndScrollUntilTakeClampedCounts) {
  RgbaImage both = frame_with(patch_a, 100, 200);
  paste(both, patch_b, 400, 50);
  capture->set_frame(both);
  qv_log::ScopedCapture cap;
  ASSERT_TRUE(run("log_info(wait_for_any([\"B\", \"A\"], 0)); log_info(wait_for(\"A\", -5).strategy);"));
  EXPECT_EQ(script_lines(cap.sink(), qv_log::Level::Info), (std::vector<std::string>{"B", "GrayscaleNcc"}));

  capture->set_frame(noise_image(640, 360, 9));
  const std::string err = run_error("scroll_until(\"A\", -3, 5);");
  EXPECT_NE(err.find("Runtime error: other: scroll_until: anchor 'A' nicht gefunden nach 0 Iterationen (dy=5) (line 1"),
            std::string::npos)
      << err;
  EXPECT_TRUE(input->calls_of("scroll").empty());
  const std::string timeout = run_error("wait_for(\"A\", -5);");
  EXPECT_NE(timeout.find("other: timeout after 0 ms while waiting for anchor 'A' (last: "), std::string::npos)
      << timeout;
}

TEST_F(ScriptApiTest, DataFunctionsThroughTheEngine) {
  qv_log::ScopedCapture cap;
  const std::string csv = tmp("data/t.csv");
  ASSERT_TRUE(
      run("log_info(to_json(#{b: 1, a: [(), 1.5, 'c', true]}));"
          "log_info(to_json_pretty(#{})); log_info(to_json(()));"
          "let v = parse_json(`{\"z\": 9223372036854775808, \"a\": [1, 2.0, null]}`);"
          "log_info(type_of(v.z)); log_info(type_of(v.a[0])); log_info(type_of(v.a[1])); log_info(to_json(v));"
          "write_csv(\"" +
          csv +
          "\", [[\"a\", (), 1, 2.5], [\"x;y\"]], \";\");"
          "log_info(to_json(read_csv(\"" +
          csv + "\", \";\")));"));
  EXPECT_EQ(script_lines(cap.sink(), qv_log::Level::Info),
            (std::vector<std::string>{"{\"a\":[null,1.5,\"c\",true],\"b\":1}", "{}", "null", "f64", "i64", "f64",
                                      "{\"a\":[1,2.0,null],\"z\":9.223372036854776e18}",
                                      "[[\"a\",\"\",\"1\",\"2.5\"],[\"x;y\"]]"}));
  EXPECT_EQ(slurp(csv), "a;;1;2.5\n\"x;y\"\n");

  // A bad row fails before the file is touched.
  const std::string before = slurp(csv);
  const std::string err = run_error("write_csv(\"" + csv + "\", [[1], [2], \"drei\"]);");
  EXPECT_NE(err.find("Runtime error: write_csv " + csv + ": write_csv: row 2 ist kein Array (line 1"),
            std::string::npos)
      << err;
  EXPECT_EQ(slurp(csv), before);

  EXPECT_NE(
      run_error("parse_json(\"\");").find("Runtime error: parse_json: EOF while parsing a value at line 1 column 0"),
      std::string::npos);
  EXPECT_NE(run_error("parse_json(\"1 x\");").find("parse_json: trailing characters at line 1 column 3"),
            std::string::npos);
  EXPECT_NE(run_error("read_file(\"" + tmp("none.txt") + "\");")
                .find("read_file " + tmp("none.txt") + ": No such file or directory (os error 2)"),
            std::string::npos);
}

TEST_F(ScriptApiTest, SystemFunctionsThroughTheEngine) {
  qv_log::ScopedCapture cap;
  ASSERT_TRUE(
      run("log_info(run_shell(\"printf 'a\\\\n'\")); log_info(type_of(timestamp_ms()));"
          "log_info(`${random_int(3, 3)}`); log_info(env_var(\"KORVANE_SURELY_UNSET_VAR\"));"
          "log_info(`${now_str().len()}`); sleep_ms(0); sleep_ms(-5); log_info(\"zwei\\nzeilen\");"));
  EXPECT_EQ(script_lines(cap.sink(), qv_log::Level::Info),
            (std::vector<std::string>{"a\n", "i64", "3", "", "19", "zwei\nzeilen"}));
  EXPECT_NE(run_error("run_shell(\"kill -9 $$\");").find("shell command failed (status signal: 9 (SIGKILL)): "),
            std::string::npos);
  EXPECT_NE(run_error("now_str(\"%Q\");").find("now_str: ungültiges Datumsformat '%Q'"), std::string::npos);
}

TEST_F(ScriptApiTest, AbortFromAnotherThreadStopsTheRun) {
  // Starts the script on a worker, waits for its first log line, then aborts.
  auto aborted_run = [&](const std::string& script) {
    qv_log::ScopedCapture cap;
    std::optional<VoidResult> result;
    std::thread worker([&] { result = run(script); });
    for (korvane_test::Deadline limit; !limit.passed() && cap.sink().find("started", "script").empty();) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    rt->request_abort();
    worker.join();
    return result.value_or(VoidResult{});
  };
  for (const char* script : {"log_info(\"started\"); let n = 0; loop { n += 1; }",
                             "try { log_info(\"started\"); loop { } } catch (e) { log_info(\"caught\"); } loop { }",
                             "fn spin() { loop { } } log_info(\"started\"); spin();"}) {
    SCOPED_TRACE(script);
    auto r = aborted_run(script);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("other: script error: ", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find("terminated"), std::string::npos) << r.error().message();
    EXPECT_TRUE(rt->is_abort_requested());
  }

  // The next run starts with both flags cleared.
  rt->set_anchor_missed(true);
  ASSERT_TRUE(run("let x = 1;"));
  EXPECT_FALSE(rt->is_abort_requested());
  EXPECT_FALSE(rt->anchor_missed());
}

TEST_F(ScriptApiTest, PrintGoesToStandardOutputNotTheLog) {
  qv_log::ScopedCapture cap;
  ::testing::internal::CaptureStdout();
  auto r = run("print(\"hallo\"); print(1.0);");
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  EXPECT_EQ(out, "hallo\n1.0\n");
  for (const auto& rec : cap.sink().records()) EXPECT_EQ(rec.message.find("hallo"), std::string::npos);
}

TEST_F(ScriptApiTest, FindAllAndScreenshotRegion) {
  RgbaImage two = frame_with(patch_a, 100, 200);
  paste(two, patch_a, 400, 40);
  capture->set_frame(two);
  qv_log::ScopedCapture cap;
  ASSERT_TRUE(
      run("let all = find_all(\"A\"); log_info(`${all.len()}`); log_info(type_of(all[0]));"
          "log_info(screenshot_region(\"A\", \"sub/r.png\"));"));
  const auto lines = script_lines(cap.sink(), qv_log::Level::Info);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "2");
  EXPECT_EQ(lines[1], "map");
  EXPECT_EQ(lines[2], (anchors_dir / "sub/r.png").string());
  EXPECT_TRUE(std::filesystem::exists(anchors_dir / "sub/r.png"));
}

TEST_F(ScriptApiTest, SyntaxErrorsAndTrivialScripts) {
  EXPECT_TRUE(run(""));
  EXPECT_TRUE(run("fn unused(x) { click(x) }"));
  EXPECT_TRUE(run("42"));
  EXPECT_EQ(run_error("let = ;").rfind("other: script error: Syntax error", 0), 0u);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(capture->captures(), 0);
}

// Scripts that would grow without end stop at the size limits with a script
// error; the process's peak memory stays far below what they would take.
TEST_F(ScriptApiTest, RunawayScriptsEndWithASizeError) {
  auto peak_kib = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<long>(u.ru_maxrss);
  };
  long before = peak_kib();
  const std::pair<const char*, const char*> cases[] = {
      {"let s = \"x\"; loop { s += s; }",
       "other: script error: Length of string too large (at most 64 MiB) (line 1, position 23)"},
      {"let s = \"x\"; try { loop { s += s; } } catch { }", "other: script error: Length of string too large"},
      {"let a = []; loop { a.push(1); }", "other: script error: Size of array too large"},
      // the BLOB and itself as the operand: together over the bound first
      {"let b = blob(1); loop { b += b; }", "other: script error: Data of the script too large: its BLOBs"},
      // each value below its limit, the script's data as a whole over it
      {"let big = \"x\"; big.pad(60 * 1024 * 1024, 'y'); let a = []; loop { a.push(big + \"\"); }",
       "other: script error: Data of the script too large: its strings together hold more than 64 MiB (the script's "
       "memory bound)"},
      {"let a = []; loop { let b = []; b.pad(4 * 1024 * 1024, 0); a.push(b); }",
       "other: script error: Data of the script too large: its arrays together hold more than 4194304 elements (the "
       "script's memory bound)"},
  };
  for (auto [script, want] : cases) {
    std::string got = run_error(script);
    EXPECT_EQ(got.substr(0, std::string(want).size()), want) << script;
  }
  EXPECT_LT(peak_kib() - before, 1024L * 1024) << "peak memory grew by more than 1 GiB";
  EXPECT_TRUE(run("let s = \"x\"; for i in 0..20 { s += s; } let a = []; a.pad(100000, 0);"));
}

// Values still being built and the exports of modules count against the same
// bound as the script's variables: one budget for the run.
TEST_F(ScriptApiTest, LiteralsAndModulesShareTheScriptsSizeBound) {
  auto peak_kib = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<long>(u.ru_maxrss);
  };
  const auto scripts = anchors_dir.parent_path() / "scripts";
  std::filesystem::create_directories(scripts);
  std::string imports;
  for (int i = 0; i < 20; ++i) {
    std::ofstream(scripts / fmt::format("m{}.rhai", i)) << "export let x = \"x\"; x.pad(50000000, 'y');\n";
    imports += fmt::format("import \"m{0}\" as m{0};\n", i);
  }
  auto items = [](const char* pattern, int count = 70) {
    std::string out;
    for (int i = 0; i < count; ++i) out += fmt::format(fmt::runtime(pattern), i);
    return out;
  };
  const std::string sixteen = "let s = \"x\"; s.pad(16 * 1024 * 1024, 'y');\n";
  const std::string cases[] = {
      sixteen + "let a = [" + items("s + \"{}\", ") + "];",
      sixteen + "let m = #{" + items("k{0}: s + \"{0}\", ") + "};",
      // the left operands wait while the right ones are computed
      sixteen + "let a = " + items("[s + \"{}\"] + (", 20) + "[]" + std::string(20, ')') + ";",
      sixteen + "print(" + items("s + \"{}\", ") + "1);",
      imports,
  };
  long before = peak_kib();
  for (const auto& script : cases)
    EXPECT_EQ(run_error(script).find("other: script error: Data of the script too large: its strings together hold "
                                     "more than 64 MiB (the script's memory bound)"),
              0u)
        << script.substr(0, 200);
  EXPECT_LT(peak_kib() - before, 512L * 1024) << "peak memory grew by more than 512 MiB";
  // Below the bound, modules and literals still work.
  std::ofstream(scripts / "small.rhai") << "export let x = \"x\"; x.pad(1000000, 'y');\n";
  EXPECT_EQ(run_error(sixteen + "import \"small\" as a; let l = [s, a::x, s + \"\"]; if l.len() != 3 { throw 1; }"),
            "");
}

// A bounded input that parses or splits into more values than the script may
// hold ends with the size error while it is cut up, long before it is whole.
TEST_F(ScriptApiTest, ValuesCutFromABoundedInputCountAsTheyAreBuilt) {
  auto peak_kib = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<long>(u.ru_maxrss);
  };
  const std::string csv = tmp("big.csv");
  {
    std::string line;
    for (int i = 0; i < 1024; ++i) line += "a,";
    line.back() = '\n';
    std::ofstream out(csv, std::ios::binary);
    for (std::size_t n = 0; n + line.size() <= (std::size_t(63) << 20); n += line.size()) out << line;
  }
  const std::string json = tmp("big.json");
  {
    std::ofstream out(json, std::ios::binary);
    out << "{";
    for (int i = 0; i < 1100000; ++i) out << "\"k" << i << "\":1,";
    out << "\"k0\":2}";
  }
  const std::string cases[][2] = {
      {"let t = read_csv(\"" + csv + "\");", "other: script error: Size of array too large (at most 4194304 elements)"},
      {"let p = \"0,\"; for i in 0..22 { p += p; } let t = parse_json(\"[\" + p + \"0]\");",
       "other: script error: Size of array too large"},
      {"let t = parse_json(read_file(\"" + json + "\"));", "other: script error: Size of object map too large"},
      {"let s = \"a,\"; for i in 0..25 { s += s; } let p = s.split(\",\");",
       "other: script error: Size of array too large"},
      {"let s = \"a,\"; for i in 0..25 { s += s; } let p = s.split_rev(\",\");",
       "other: script error: Size of array too large"},
      {"let s = \"a,\"; for i in 0..25 { s += s; } let p = s.chars();", "other: script error: Size of array too large"},
      {"let b = blob(60000000); let p = b.to_array();", "other: script error: Size of array too large"},
      // the room is what the script does not hold already
      {"let a = []; a.pad(4000000, 0); let t = read_csv(\"" + csv + "\");",
       "other: script error: Data of the script too large: its arrays together hold more than 4194304 elements"},
  };
  long before = peak_kib();
  for (const auto& [script, want] : cases) {
    const std::string got = run_error(script);
    EXPECT_EQ(got.find(want), 0u) << script.substr(0, 120) << " -> " << got;
  }
  EXPECT_LT(peak_kib() - before, 1024L * 1024) << "peak memory grew by more than 1 GiB";
  // A table within the bound is read whole.
  std::ofstream(tmp("small.csv")) << "a,b\n1,2\n";
  EXPECT_EQ(run_error("let t = read_csv(\"" + tmp("small.csv") +
                      "\"); if t.len() != 2 || t[1][1] != \"2\" { throw \"bad\"; }"
                      "let j = parse_json(`{\"a\":[1,\"x\"],\"a\":[2,\"y\"]}`); if j.a[1] != \"y\" { throw \"bad\"; }"),
            "");
}

// A script imports modules from the project's scripts folder and nowhere else.
TEST_F(ScriptApiTest, ImportsModulesFromTheProjectsScriptsFolder) {
  const auto scripts = anchors_dir.parent_path() / "scripts";
  std::filesystem::create_directories(scripts);
  std::ofstream(scripts / "helpers.rhai") << "export const X = 20;\nfn at(dx) { move_to(20 + dx, 2); }\n";
  std::ofstream(anchors_dir.parent_path() / "outside.rhai") << "fn f() {}\n";
  ASSERT_EQ(run_error("import \"helpers\" as h; h::at(1); h::at(h::X);"), "");
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(run_error("import \"missing\" as m;"),
            "other: script error: Module not found: missing (No such file or directory (os error 2)) (line 1, position "
            "1)");
  EXPECT_EQ(run_error("import \"../outside\" as o;").find("other: script error: Module not found: ../outside"), 0u);
}

// A module reached through a symbolic link is not read, and the error says
// why: not a linked file, not a linked folder inside scripts/, not a linked
// scripts folder; nor a FIFO or a file over the bound.
TEST_F(ScriptApiTest, ImportRefusesModulesReachedThroughLinks) {
  namespace fs = std::filesystem;
  const auto project = anchors_dir.parent_path();
  fs::create_directories(project / "elsewhere");
  std::ofstream(project / "elsewhere" / "m.rhai") << "export const X = 1;\n";
  fs::create_directories(project / "scripts");
  fs::create_symlink("../elsewhere/m.rhai", project / "scripts" / "linked.rhai");
  fs::create_symlink("../elsewhere", project / "scripts" / "sub");
  // the cause stays with the error: the link, a FIFO, a file over the bound
  ::mkfifo((project / "scripts" / "fifo.rhai").c_str(), 0600);
  std::ofstream(project / "scripts" / "huge.rhai");
  fs::resize_file(project / "scripts" / "huge.rhai", (std::uintmax_t(64) << 20) + 1);
  const std::pair<const char*, std::string> cases[] = {
      {"linked", "symbolischer Link verweigert: " + (project / "scripts" / "linked.rhai").string()},
      {"sub/m", "symbolischer Link verweigert: " + (project / "scripts" / "sub").string()},
      {"fifo", "keine reguläre Datei"},
      {"huge", "file larger than 64 MiB (the most a script reads)"},
  };
  for (const auto& [name, cause] : cases)
    EXPECT_EQ(run_error(fmt::format("import \"{}\" as m; m::X", name)),
              fmt::format("other: script error: Module not found: {} ({}) (line 1, position 1)", name, cause));
  fs::remove_all(project / "scripts");
  fs::create_symlink("elsewhere", project / "scripts");
  EXPECT_EQ(run_error("import \"m\" as m; m::X"),
            "other: script error: Module not found: m (symbolischer Link verweigert: " +
                (project / "scripts").string() + ") (line 1, position 1)");
}

TEST_F(ScriptApiTest, RecorderStyleScriptRunsEndToEnd) {
  const std::string script =
      "// Auto-generated by Korvane Recorder (5 Events, Session rec_1)\n\n"
      "wait_for(\"A\", 5000);\n"
      "click(\"A\");\n"
      "type_text(\"hallo welt\");\n"
      "press_combo([\"Ctrl\"], \"s\");\n"
      "sleep_ms(1);\n"
      "wait_for(\"A\", 5000);\n"
      "try { scroll_at_anchor(\"A\", 0, -3); } catch { move_to(10, 20); scroll(0, -3); }\n"
      "wait_for(\"A\", 5000);\n"
      "try { scroll_at_anchor(\"Gone\", 0, 3); } catch { move_to(10, 20); scroll(0, 3); }\n";
  ASSERT_TRUE(run(script));
  std::vector<std::string> seq;
  for (const auto& c : calls()) {
    // A text may go out in pieces (so that a Stop can end it); what counts is the text typed.
    if (c.op == "type" && !seq.empty() && seq.back().rfind("type:", 0) == 0) {
      seq.back() += c.detail;
      continue;
    }
    seq.push_back(c.op == "type" || c.op == "combo" || c.op == "click" ? c.op + ":" + c.detail
                                                                       : fmt::format("{}:{},{}", c.op, c.a, c.b));
  }
  EXPECT_EQ(seq, (std::vector<std::string>{"move:121,210", "click:Left", "type:hallo welt", "combo:1,", "move:121,210",
                                           "scroll:0,-3", "move:10,20", "scroll:0,3"}));
  EXPECT_FALSE(rt->anchor_missed());
}

// Renders `text` black on white with OpenCV's Hershey font.
RgbaImage text_patch(const std::string& text) {
  cv::Mat img(70, 260, CV_8UC4, cv::Scalar(255, 255, 255, 255));
  cv::putText(img, text, cv::Point(12, 52), cv::FONT_HERSHEY_SIMPLEX, 1.6, cv::Scalar(0, 0, 0, 255), 3, cv::LINE_AA);
  RgbaImage out(static_cast<std::uint32_t>(img.cols), static_cast<std::uint32_t>(img.rows));
  std::memcpy(out.data.data(), img.data, out.data.size());
  return out;
}

TEST_F(ScriptApiTest, ReadTextRunsTesseract) {
  if (std::system("command -v tesseract >/dev/null 2>&1") != 0) GTEST_SKIP() << "tesseract not installed";
  const RgbaImage label = text_patch("Hallo");
  add_anchor(*rt, "T", {label});
  capture->set_frame(frame_with(label, 200, 150));
  qv_log::ScopedCapture cap;
  ASSERT_TRUE(run("log_info(read_text(\"T\")); log_info(read_text(\"T\", \"eng\"));"));
  EXPECT_EQ(script_lines(cap.sink(), qv_log::Level::Info), (std::vector<std::string>{"Hallo", "Hallo"}));

  const int before = capture->captures();
  EXPECT_NE(run_error("read_text(\"T\", \"De\");").find("read_text: ungültiges Sprachkürzel 'De'"), std::string::npos);
  EXPECT_EQ(capture->captures(), before);
}

}  // namespace
}  // namespace qv_runtime::testing
