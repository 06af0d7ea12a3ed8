#include <glib.h>

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <set>
#include <thread>

#include "app_fixture.hpp"
#include "qv_app_lib/log_layer.hpp"
#include "qv_log/log.hpp"

namespace qv_app_test {
namespace {

using LogLayerTest = AppTest;

TEST_F(LogLayerTest, RingKeepsTheNewestThousandAndNumbersGoOn) {
  app();
  ok("clear_logs");
  for (int i = 1; i <= 1001; ++i) qv_log::info("qv_app_lib::commands", fmt::format("event {}", i));
  auto lines = qv_app_lib::get_log_lines(state(), 0);
  ASSERT_EQ(lines.size(), 1000u);
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].seq, lines[i - 1].seq + 1);
  EXPECT_EQ(lines.back().message, "event 1001");
  std::uint64_t last = lines.back().seq;
  EXPECT_EQ(ok("get_log_lines", fmt::format(R"({{"since":{}}})", last)), "[]");
  EXPECT_EQ(ok("get_log_lines", fmt::format(R"({{"since":{}}})", last + 5)), "[]");

  EXPECT_EQ(ok("clear_logs"), "null");
  EXPECT_EQ(ok("get_log_lines", R"({"since":0})"), "[]");
  qv_log::warn("qv_app_lib::commands", "after clear", {qv_log::field("error", "x y")});
  auto after = qv_app_lib::get_log_lines(state(), 0);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].seq, last + 1);
  EXPECT_EQ(after[0].level, "WARN");
  auto json = ok("get_log_lines", R"({"since":0})");
  EXPECT_EQ(json.rfind(fmt::format(R"([{{"seq":{},"level":"WARN","message":"after clear error=x y","timestamp_ms":)",
                                   last + 1),
                       0),
            0u)
      << json;
}

TEST_F(LogLayerTest, RenderingAndFilter) {
  qv_log::Record r{qv_log::Level::Info,
                   "qv_app_lib::commands",
                   "projekt geöffnet",
                   {qv_log::field("name", "Demo"), qv_log::field("root", "/home/u/p")}};
  EXPECT_EQ(qv_app_lib::render_record(r), "projekt geöffnet name=Demo root=/home/u/p");
  qv_log::Record bare{qv_log::Level::Info, "t", "", {qv_log::field("a", 1)}};
  EXPECT_EQ(qv_app_lib::render_record(bare), "a=1");
  EXPECT_EQ(qv_app_lib::padded_level(qv_log::Level::Info), "INFO ");
  EXPECT_EQ(qv_app_lib::padded_level(qv_log::Level::Error), "ERROR");

  app();
  ok("clear_logs");
  qv_log::debug("qv_app_lib::commands", "hidden");
  EXPECT_EQ(ok("get_log_lines", R"({"since":0})"), "[]");
}

TEST(LogFilterEnv, TargetDirectiveAdmitsSubmodulesOnly) {
  auto f = qv_log::Filter::parse("qv_runtime=debug");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->enabled(qv_log::Level::Debug, "qv_runtime::script_api"));
  EXPECT_FALSE(f->enabled(qv_log::Level::Debug, "qv_app_lib::commands"));
}

TEST_F(LogLayerTest, RunLogLinesAfterABuild) {
  fs::path root = open_new_project("Demo");
  qv_log::info("qv_app_lib::commands", "projekt geöffnet", {qv_log::field("name", "Demo")});
  auto text = read_file(root / "anchors" / "korvane.log");
  std::regex first(R"(^\d\d:\d\d:\d\d\.\d{3} INFO  log-datei geöffnet \(pro Lauf überschrieben\) path=.*korvane\.log)");
  EXPECT_TRUE(std::regex_search(text, first)) << text;
  EXPECT_NE(text.find(" INFO  projekt geöffnet name=Demo\n"), std::string::npos) << text;
  // A second build empties the file again.
  ok("reinit_runtime");
  auto again = read_file(root / "anchors" / "korvane.log");
  EXPECT_EQ(again.find("projekt geöffnet name=Demo\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(again, first)) << again;
}

TEST_F(LogLayerTest, ConcurrentLoggersGetUniqueOrderedNumbers) {
  app();
  ok("clear_logs");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) qv_log::info("qv_app_lib::commands", fmt::format("t{} line {}", t, i));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = qv_app_lib::get_log_lines(state(), 0);
  ASSERT_EQ(lines.size(), 800u);
  std::set<std::uint64_t> seqs;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    seqs.insert(lines[i].seq);
    if (i > 0) {
      EXPECT_LT(lines[i - 1].seq, lines[i].seq);
    }
    EXPECT_EQ(lines[i].message.rfind("t", 0), 0u);
  }
  EXPECT_EQ(seqs.size(), 800u);
}

}  // namespace
}  // namespace qv_app_test

namespace qv_app_test {
namespace {

// The console goes to standard output, without colour codes under NO_COLOR=1.
// The sink is installed once per process, so a fresh process of this binary
// logs one line and the parent reads what it printed.
TEST(ConsoleSink, ChildLogsOneLine) {
  if (!std::getenv("KORVANE_CONSOLE_CHILD")) GTEST_SKIP() << "runs as the child of NoColorMeansNoEscapeCodes";
  FakeShell shell;
  auto app = qv_app_lib::start_app(shell, qv_app_lib::default_services());
  qv_log::warn("qv_app_lib::commands", "console line", {qv_log::field("k", "v")});
}

TEST(ConsoleSink, NoColorMeansNoEscapeCodes) {
  std::string cmd = "KORVANE_CONSOLE_CHILD=1 NO_COLOR=1 /proc/" + std::to_string(::getpid()) +
                    "/exe --gtest_filter=ConsoleSink.ChildLogsOneLine 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  EXPECT_NE(out.find(" WARN qv_app_lib::commands: console line k=v\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace qv_app_test

namespace qv_app_test {
namespace {

TEST_F(LogLayerTest, GlibRecordsJoinThePipeline) {
  qv_app_lib::install_glib_log_bridge();
  app();
  ok("clear_logs");
  g_log_structured("Gtk", G_LOG_LEVEL_WARNING, "MESSAGE", "widget %s is odd", "x");
  g_debug("filtered out at info");
  auto lines = qv_app_lib::get_log_lines(state(), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "WARN");
  EXPECT_EQ(lines[0].message.rfind("widget x is odd log.target=Gtk", 0), 0u) << lines[0].message;
}

}  // namespace
}  // namespace qv_app_test
