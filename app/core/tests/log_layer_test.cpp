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

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    out.push_back(text.substr(at, nl - at));
  }
  EXPECT_EQ(at, text.size()) << "the file ends with a whole line";
  return out;
}

// The run log stays bounded within one start however much is logged (a loop
// logging as fast as it could once wrote some 14 GB an hour): its first
// lines stay, then each run's start and outcome line from the dropped part,
// a line saying how much went, and the newest part.
TEST_F(LogLayerTest, RunLogKeepsItsStartTheNewestPartAndEveryRunsLines) {
  const fs::path root = open_new_project("Demo");
  const fs::path log = root / "anchors" / "korvane.log";
  qv_app_lib::LogFile& file = *state().log_file;
  {
    std::lock_guard lock(file.mutex);
    file.head_limit = 2048;
    file.tail_limit = 16384;
    file.tail_keep = 8192;
  }
  const std::string pad(60, 'x');
  std::string long_error = "kaputt ";
  for (int i = 0; i < 3000; ++i) long_error += "ü";
  std::vector<std::string> runs;  // each run's start and outcome, as rendered
  int line = 0;
  for (int r = 0; r < 30; ++r) {
    qv_log::info("qv_app_lib::commands", "skript-lauf gestartet", {qv_log::field("run", r)});
    runs.push_back(fmt::format("skript-lauf gestartet run={}", r));
    for (int i = 0; i < 100; ++i) qv_log::info("script", fmt::format("zeile {}", line++), {qv_log::field("pad", pad)});
    if (r % 3 == 0) {
      const std::string error = r == 3 ? long_error : fmt::format("kaputt {}", r);
      qv_log::error("qv_app_lib::commands", "skript fehlgeschlagen", {qv_log::field("error", error)});
      runs.push_back("skript fehlgeschlagen error=" + error);
    } else {
      qv_log::info("qv_app_lib::commands", "skript-lauf beendet", {qv_log::field("run", r)});
      runs.push_back(fmt::format("skript-lauf beendet run={}", r));
    }
  }
  const std::string text = read_file(log);
  const auto lines = lines_of(text);
  auto body = [](const std::string& l) { return l.size() > 19 ? l.substr(19) : std::string(); };
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(body(lines[0]).rfind("log-datei geöffnet (pro Lauf überschrieben)", 0), 0u) << lines[0];

  // The head: the first lines as they were written, the first runs' lines among them.
  std::size_t at = 0;
  std::size_t run_line = 0;
  int next_zeile = 0;
  std::size_t head_bytes = 0;
  for (; at < lines.size() && body(lines[at]).rfind("log-datei gekürzt", 0) != 0; ++at) {
    head_bytes += lines[at].size() + 1;
    const std::string b = body(lines[at]);
    if (b.rfind("zeile ", 0) == 0) {
      EXPECT_EQ(b, fmt::format("zeile {} pad={}", next_zeile, pad));
      ++next_zeile;
    } else if (run_line < runs.size() && b == runs[run_line]) {
      ++run_line;
    }
  }
  EXPECT_GE(head_bytes, 2048u);
  EXPECT_LT(head_bytes, 2048u + 200);
  ASSERT_LT(at, lines.size()) << "nothing was dropped: " << text.size() << " bytes";
  EXPECT_EQ(lines[at].substr(12, 7), " WARN  ");
  EXPECT_EQ(body(lines[at]),
            "log-datei gekürzt — aus dem ausgelassenen Teil folgen nur Start und Ergebnis der Skript-Läufe");
  // The runs' lines of the dropped part, in order; a long one cut at 4 KiB.
  for (++at; at < lines.size() && body(lines[at]).rfind("log-datei gekürzt", 0) != 0; ++at) {
    ASSERT_LT(run_line, runs.size()) << lines[at];
    const std::string b = body(lines[at]);
    if (runs[run_line].size() + 20 > 4096) {
      // Cut to its bound before a character, never inside one.
      EXPECT_LE(lines[at].size() + 1, 4096u);
      EXPECT_GE(lines[at].size() + 1, 4095u);
      EXPECT_TRUE(do_zave::is_valid_utf8(lines[at])) << lines[at];
      ASSERT_TRUE(b.ends_with("…"));
      const std::string kept = b.substr(0, b.size() - std::string("…").size());
      EXPECT_EQ(kept, runs[run_line].substr(0, kept.size()));
    } else {
      EXPECT_EQ(b, runs[run_line]);
    }
    ++run_line;
  }
  // How much went: every line that is in the file no more.
  ASSERT_LT(at, lines.size());
  const std::string note = body(lines[at]);
  ASSERT_EQ(note.rfind("log-datei gekürzt — ältere Zeilen bis hier ausgelassen (Start und Ergebnis der Skript-Läufe "
                       "stehen oben) dropped_lines=",
                       0),
            0u)
      << note;
  ++at;
  // The newest part, contiguous to the last line.
  const std::string first_kept = body(lines[at]);
  std::size_t tail_bytes = 0;
  int first_tail_zeile = -1;
  for (std::size_t i = at; i < lines.size(); ++i) {
    tail_bytes += lines[i].size() + 1;
    const std::string b = body(lines[i]);
    if (b.rfind("zeile ", 0) == 0) {
      const int n = std::stoi(b.substr(6));
      if (first_tail_zeile < 0) {
        first_tail_zeile = n;
        next_zeile = n;
      }
      EXPECT_EQ(b, fmt::format("zeile {} pad={}", next_zeile, pad));
      ++next_zeile;
    } else {
      // A run line of the newest part: the next one in order.
      ASSERT_LT(run_line, runs.size()) << b;
      EXPECT_EQ(b, runs[run_line]);
      ++run_line;
    }
  }
  EXPECT_EQ(next_zeile, line) << "the newest line is the last";
  EXPECT_EQ(run_line, runs.size()) << "every run's start and outcome";
  EXPECT_LE(tail_bytes, 16384u + 200);
  EXPECT_GE(tail_bytes, 8192u - 200);
  // Lines dropped: those of the middle that are no run lines.
  const int dropped = first_tail_zeile - [&] {
    int head_zeilen = 0;
    for (const auto& l : lines) {
      if (body(l).rfind("log-datei gekürzt", 0) == 0) break;
      if (body(l).rfind("zeile ", 0) == 0) ++head_zeilen;
    }
    return head_zeilen;
  }();
  EXPECT_NE(note.find(fmt::format("dropped_lines={} ", dropped)), std::string::npos) << note << " " << first_kept;
  // A line logged now lands at the end, with nothing else changed.
  qv_log::info("script", "danach");
  const std::string after = read_file(log);
  EXPECT_EQ(after.substr(0, text.size()), text);
  EXPECT_TRUE(after.ends_with(" INFO  danach\n"));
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
