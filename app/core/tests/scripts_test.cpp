#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <glib.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "app_fixture.hpp"
#include "qv_app_lib/capture_hotkey.hpp"
#include "qv_app_lib/log_layer.hpp"
#include "korvane_wait.hpp"

namespace qv_app_test {
namespace {

class ScriptsTest : public AppTest {
 protected:
  void SetUp() override { root_ = open_new_project("p"); }
  static std::string unquote(const std::string& json) { return nlohmann::json::parse(json).get<std::string>(); }
  std::string save(const std::string& name, const std::string& content) {
    return unquote(ok("save_script", nlohmann::json{{"name", name}, {"content", content}}.dump()));
  }
  // The fakes, but the notifications and the run's beacon through the real
  // code (on the test bus).
  qv_app_lib::Services with_real_notifications() {
    auto services = fake_services();
    services.notify = [](std::string t, std::string b) { qv_app_lib::notify_desktop(std::move(t), std::move(b)); };
    services.run_beacon = [](std::string t, std::string b, qv_app_lib::RunBeaconCallbacks c) {
      return qv_app_lib::start_run_beacon(std::move(t), std::move(b), std::move(c));
    };
    return services;
  }
  fs::path root_;
};

TEST_F(ScriptsTest, SaveReadListDelete) {
  EXPECT_EQ(ok("list_scripts"), "[]");
  EXPECT_EQ(save(" Mein Skript.rhai ", "print(1);"), "Mein_Skript.rhai");
  EXPECT_EQ(unquote(ok("read_script", R"({"name":"Mein_Skript"})")), "print(1);");
  EXPECT_EQ(unquote(ok("read_script", R"({"name":" Mein_Skript.rhai "})")), "print(1);");
  EXPECT_EQ(err("read_script", R"({"name":"Mein Skript"})"),
            fmt::format("read {}: No such file or directory (os error 2)",
                        (root_ / "scripts" / "Mein Skript.rhai").native()));
  EXPECT_EQ(save("a.rhai.rhai", ""), "a.rhai");
  EXPECT_EQ(save("b.RHAI.rhai", ""), "b.rhai");
  EXPECT_EQ(save("c.Rhai", ""), "c_Rhai.rhai");
  EXPECT_EQ(save("A", ""), "A.rhai");
  EXPECT_EQ(err("save_script", R"({"name":".rhai","content":""})"), "Skript-Name darf nicht leer sein");
  EXPECT_EQ(err("save_script", R"({"name":"   ","content":""})"), "Skript-Name darf nicht leer sein");
  write_file(root_ / "scripts" / "Notes.RHAI", "");
  write_file(root_ / "scripts" / "x.txt", "");
  write_file(root_ / "scripts" / ".rhai", "");
  EXPECT_EQ(ok("list_scripts"),
            R"([{"name":"A","relative_path":"A.rhai"},{"name":"Mein_Skript","relative_path":"Mein_Skript.rhai"},)"
            R"({"name":"a","relative_path":"a.rhai"},{"name":"b","relative_path":"b.rhai"},)"
            R"({"name":"c_Rhai","relative_path":"c_Rhai.rhai"}])");
  for (const char* bad : {"../x", "sub/x", "a\\\\b", "x..y"}) {
    EXPECT_EQ(err("read_script", fmt::format(R"({{"name":"{}"}})", bad)), "ungültiger Skript-Name") << bad;
    EXPECT_EQ(err("delete_script", fmt::format(R"({{"name":"{}"}})", bad)), "ungültiger Skript-Name") << bad;
  }
  EXPECT_EQ(ok("delete_script", R"({"name":"A"})"), "null");
  EXPECT_FALSE(fs::exists(root_ / "scripts" / "A.rhai"));
  EXPECT_EQ(ok("delete_script", R"({"name":"never-there"})"), "null");
}

TEST_F(ScriptsTest, RecordingScriptsTakeTheirDirectoryOnly) {
  write_file(root_ / "recordings" / "17" / "timeline.json", "{}");
  write_file(root_ / "recordings" / "18" / "timeline.json", "{}");
  save("recording_17", "");
  EXPECT_EQ(ok("delete_script", R"({"name":"recording_17"})"), "null");
  EXPECT_FALSE(fs::exists(root_ / "recordings" / "17"));
  EXPECT_TRUE(fs::exists(root_ / "recordings" / "18"));
  // Ids that would name recordings/ itself or its parent are refused.
  EXPECT_EQ(err("delete_script", R"({"name":"recording_."})"), "ungültiger Skript-Name");
  EXPECT_EQ(ok("delete_script", R"({"name":"recording_"})"), "null");
  EXPECT_EQ(ok("delete_script", R"({"name":"recording_.rhai"})"), "null");
  EXPECT_TRUE(fs::exists(root_ / "recordings" / "18" / "timeline.json"));
}

// A recording folder that cannot be removed fails the delete with the
// reason, and the script stays. An immutable file stands in for any cause
// (root may remove anything else).
TEST_F(ScriptsTest, ARecordingThatCannotBeRemovedFailsTheDelete) {
  write_file(root_ / "recordings" / "17" / "timeline.json", "{}");
  save("recording_17", "print(17);");
  fs::path stuck = root_ / "recordings" / "17" / "timeline.json";
  int fd = ::open(stuck.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= FS_IMMUTABLE_FL, true) &&
                   ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  auto release = [&] {
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
  };
  if (!immutable) {
    release();
    GTEST_SKIP() << "no immutable files here";
  }
  std::string answer = err("delete_script", R"({"name":"recording_17"})");
  release();
  EXPECT_EQ(answer,
            fmt::format("remove {}: Operation not permitted (os error 1)", (root_ / "recordings" / "17").native()));
  EXPECT_EQ(read_file(root_ / "scripts" / "recording_17.rhai"), "print(17);");
  EXPECT_EQ(ok("delete_script", R"({"name":"recording_17"})"), "null");
  EXPECT_FALSE(fs::exists(root_ / "recordings" / "17"));
  EXPECT_FALSE(fs::exists(root_ / "scripts" / "recording_17.rhai"));
}

TEST_F(ScriptsTest, ExportAndReadFromPath) {
  fs::path out = home_ / "export" / "out.txt";
  EXPECT_EQ(unquote(ok("export_script", nlohmann::json{{"targetPath", out.native()}, {"content", "x"}}.dump())),
            (home_ / "export" / "out.rhai").native());
  EXPECT_EQ(read_file(home_ / "export" / "out.rhai"), "x");
  fs::path bare = home_ / "export" / "plain";
  EXPECT_EQ(unquote(ok("export_script", nlohmann::json{{"targetPath", bare.native()}, {"content", "y"}}.dump())),
            bare.native() + ".rhai");
  EXPECT_EQ(err("export_script", R"({"targetPath":"  ","content":"x"})"), "Zielpfad darf nicht leer sein");
  EXPECT_EQ(unquote(ok("read_text_from_path", nlohmann::json{{"sourcePath", bare.native() + ".rhai"}}.dump())), "y");
  EXPECT_EQ(err("read_text_from_path", R"({"sourcePath":" "})"), "Pfad darf nicht leer sein");
  write_file(home_ / "bad.txt", "\xff\xfe");
  EXPECT_EQ(err("read_text_from_path", nlohmann::json{{"sourcePath", (home_ / "bad.txt").native()}}.dump()),
            fmt::format("read {}: stream did not contain valid UTF-8", (home_ / "bad.txt").native()));
}

// Waits until the ring holds a line starting with `prefix`.
bool wait_for_line(qv_app_lib::AppState& state, const std::string& prefix) {
  for (korvane_test::Deadline limit; !limit.passed();) {
    for (const auto& l : qv_app_lib::get_log_lines(state, 0)) {
      if (l.message.rfind(prefix, 0) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The outcome notification follows the outcome line.
void wait_for_notifications(Recorder& rec, std::size_t n) {
  for (korvane_test::Deadline limit; !limit.passed();) {
    {
      std::lock_guard lock(rec.mutex);
      if (rec.notifications.size() >= n) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(ScriptsTest, FailingRunIsReportedInOrder) {
  ok("clear_logs");
  EXPECT_EQ(ok("run_script", R"({"script":"let a = 1; no_such_function(a);"})"), "null");
  ASSERT_TRUE(wait_for_line(state(), "skript fehlgeschlagen"));
  std::vector<std::string> mine;
  for (const auto& l : qv_app_lib::get_log_lines(state(), 0)) {
    if (l.message.rfind("skript", 0) == 0) mine.push_back(l.level + " " + l.message);
  }
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0], "INFO skript-lauf gestartet");
  // The interpreter's text, without the run's internal prefixes.
  EXPECT_EQ(mine[1].rfind("ERROR skript fehlgeschlagen error=Function not found: no_such_function", 0), 0u) << mine[1];
  // The window comes back after the failure is logged.
  std::vector<std::string> windows;
  for (korvane_test::Deadline limit; !limit.passed();) {
    windows.clear();
    for (const auto& c : shell_.window_calls()) {
      if (c.rfind("emit:", 0) != 0) windows.push_back(c);
    }
    if (windows.size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(windows, (std::vector<std::string>{"hide", "show", "focus"}));
  wait_for_notifications(*recorder_, 3);
  std::lock_guard lock(recorder_->mutex);
  ASSERT_EQ(recorder_->notifications.size(), 3u);
  EXPECT_EQ(recorder_->notifications[0],
            "beacon: Korvane — Skript gestartet | Das Skript wird jetzt ausgeführt. F9 bricht ab.");
  EXPECT_EQ(recorder_->notifications[2], "beacon closed");
  EXPECT_EQ(recorder_->notifications[1].rfind(
                "Korvane — Skript fehlgeschlagen | Der Lauf wurde wegen eines Fehlers beendet: Function not found: ",
                0),
            0u)
      << recorder_->notifications[1];
}

// A script that does not parse ends as failed before anything is hidden or
// started: the page hears the interpreter's message and the line at once.
TEST_F(ScriptsTest, AScriptThatDoesNotParseFailsWithoutHidingTheWindow) {
  ok("clear_logs");
  EXPECT_EQ(ok("run_script", R"({"script":"let a = 1;\nlet b = (a + ;"})"), "null");
  const auto run = nlohmann::json::parse(ok("get_script_run"));
  EXPECT_EQ(run["active"], false);
  EXPECT_EQ(run["outcome"], "failed");
  EXPECT_EQ(run["line"], 2);
  const std::string error = run["error"];
  EXPECT_EQ(error.rfind("Syntax error: ", 0), 0u) << error;
  EXPECT_NE(error.find("(line 2, position "), std::string::npos) << error;
  std::vector<std::string> mine;
  for (const auto& l : qv_app_lib::get_log_lines(state(), 0)) {
    if (l.message.rfind("skript", 0) == 0) mine.push_back(l.level + " " + l.message);
  }
  EXPECT_EQ(mine, (std::vector<std::string>{"ERROR skript fehlgeschlagen error=" + error}));
  std::vector<std::string> windows;
  for (const auto& c : shell_.window_calls()) {
    if (c.rfind("emit:", 0) != 0) windows.push_back(c);
  }
  EXPECT_EQ(windows, std::vector<std::string>{});
  {
    std::lock_guard lock(recorder_->mutex);
    EXPECT_EQ(recorder_->notifications, std::vector<std::string>{});
  }
  // The slot is free again: the next run starts.
  EXPECT_EQ(ok("run_script", R"({"script":"let a = 1;"})"), "null");
  EXPECT_TRUE(wait_for_line(state(), "skript-lauf beendet"));
}

// The window always leaves the screen and the desktop gets the settle time
// before the script's first look at it; without F9 the run's beacon (the
// notification with Stop) is put up and withdrawn at the end.
TEST_F(ScriptsTest, WindowHiddenAndSettledWithOrWithoutF9) {
  for (bool f9 : {true, false}) {
    SCOPED_TRACE(f9 ? "F9 watched" : "no F9 device");
    hotkeys_seen_ = f9;
    auto order = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    auto services = fake_services();
    services.sleep = [order, mutex](std::chrono::milliseconds d) {
      std::lock_guard lock(*mutex);
      order->push_back(fmt::format("sleep {}", d.count()));
    };
    services.notify = [order, mutex](std::string title, std::string body) {
      std::lock_guard lock(*mutex);
      order->push_back(title + " | " + body);
    };
    services.run_beacon = [order, mutex](std::string title, std::string, qv_app_lib::RunBeaconCallbacks) {
      std::lock_guard lock(*mutex);
      order->push_back("beacon " + title);
      return qv_app_lib::RunBeaconClose([order, mutex] {
        std::lock_guard lock(*mutex);
        order->push_back("beacon closed");
      });
    };
    app_.reset();
    {
      std::lock_guard lock(shell_.mutex);
      shell_.calls.clear();
    }
    app_ = qv_app_lib::start_app(shell_, services);
    open_new_project(f9 ? "with" : "without");
    ok("run_script", R"({"script":"let x = 1;"})");
    ASSERT_TRUE(wait_for_line(state(), "skript-lauf beendet"));
    const std::size_t expected = 4u;
    for (korvane_test::Deadline limit; !limit.passed();) {
      {
        std::lock_guard lock(*mutex);
        if (order->size() >= expected) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The window comes back after the outcome's notification and the beacon's withdrawal.
    std::vector<std::string> windows;
    korvane_test::eventually([&] {
      windows.clear();
      for (const auto& c : shell_.window_calls()) {
        if (c.rfind("emit:", 0) != 0) windows.push_back(c);
      }
      return windows.size() >= 3;
    });
    EXPECT_EQ(windows, (std::vector<std::string>{"hide", "show", "focus"}));
    std::lock_guard lock(*mutex);
    ASSERT_EQ(order->size(), expected);
    EXPECT_EQ((*order)[0], "sleep 1500");
    // With or without F9 the run's notification is its beacon, withdrawn at its end.
    EXPECT_EQ((*order)[1], "beacon Korvane — Skript gestartet");
    EXPECT_EQ((*order)[3], "beacon closed");
    EXPECT_EQ((*order)[2],
              "Korvane — Skript erfolgreich beendet | Das Skript wurde vollständig und ohne Fehler ausgeführt.");
  }
}

// The run's state as the page reads it, once it is no longer running.
nlohmann::json ended_run(ScriptsTest* t, qv_app_lib::AppState& state, std::uint64_t id = 0) {
  for (korvane_test::Deadline limit; !limit.passed();) {
    std::string text;
    {
      std::lock_guard lock(state.script_run.mutex);
      text = qv_app_lib::script_run_json(state.script_run.value);
    }
    auto j = nlohmann::json::parse(text);
    if (!j["active"].get<bool>() && j["outcome"] != "running" && j["outcome"] != "" && j["id"] >= id) return j;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)t;
  return nullptr;
}

// How a run ended reaches the page: finished, failed with the error and the
// line it names, in get_script_run and in the qv-script-run event.
TEST_F(ScriptsTest, RunOutcomeWithErrorAndLine) {
  struct Case {
    const char* script;
    const char* outcome;
    const char* error_part;
    std::int64_t line;
  } cases[] = {
      {"let x = 1;", "finished", "", 0},
      {"let a = 1;\nlet b = (a + ;", "failed", "Syntax error", 2},
      {"let a = 1;\n\nthrow \"kaputt\";", "failed", "kaputt", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    {
      std::lock_guard lock(shell_.mutex);
      shell_.calls.clear();
    }
    const auto before = nlohmann::json::parse(ok("get_script_run"))["id"].get<std::uint64_t>();
    ok("run_script", nlohmann::json{{"script", c.script}}.dump());
    auto run = ended_run(this, state(), before + 1);
    ASSERT_FALSE(run.is_null());
    EXPECT_EQ(run["outcome"], c.outcome);
    EXPECT_NE(run["error"].get<std::string>().find(c.error_part), std::string::npos) << run.dump();
    EXPECT_EQ(run["line"], c.line) << run.dump();
    EXPECT_EQ(nlohmann::json::parse(ok("get_script_run")), run);
    // The last event the page got says the same, after the window came back.
    std::string last_event;
    for (korvane_test::Deadline limit; !limit.passed();) {
      auto calls = shell_.window_calls();
      if (!calls.empty() && calls.back().rfind("emit:qv-script-run:", 0) == 0 &&
          calls.back().find("\"active\":false") != std::string::npos) {
        last_event = calls.back();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(last_event.empty());
    EXPECT_EQ(nlohmann::json::parse(last_event.substr(std::string("emit:qv-script-run:").size())), run);
  }
  EXPECT_EQ(qv_app_lib::error_line("Runtime error: x (line 12, position 3)"), 12);
  EXPECT_EQ(qv_app_lib::error_line("no line here"), 0);
}

// Stop in the page ends an endless loop as F9 does, with its own log line and
// notification; while the run is active a second one is refused.
TEST_F(ScriptsTest, StopFromThePageAndOneRunAtATime) {
  EXPECT_EQ(err("stop_script"), qv_app_lib::kNoRunActive);
  ok("clear_logs");
  ok("run_script", R"({"script":"loop { }"})");
  ASSERT_TRUE(wait_for_line(state(), "skript-lauf gestartet"));
  EXPECT_EQ(err("run_script", R"({"script":"let x = 1;"})"), qv_app_lib::kRunAlreadyActive);
  auto running = nlohmann::json::parse(ok("get_script_run"));
  EXPECT_TRUE(running["active"].get<bool>());
  EXPECT_EQ(running["outcome"], "running");
  EXPECT_EQ(ok("stop_script"), "null");
  auto run = ended_run(this, state());
  ASSERT_FALSE(run.is_null());
  EXPECT_EQ(run["outcome"], "aborted");
  ASSERT_TRUE(wait_for_line(state(), "skript-lauf per Stopp-Knopf abgebrochen"));
  wait_for_notifications(*recorder_, 3);
  {
    std::lock_guard lock(recorder_->mutex);
    ASSERT_EQ(recorder_->notifications.size(), 3u);
    EXPECT_EQ(recorder_->notifications[1],
              "Korvane — Skript abgebrochen | Das Skript wurde per Stopp im Fenster gestoppt.");
    EXPECT_EQ(recorder_->notifications[2], "beacon closed");
  }
  std::vector<std::string> windows;
  for (const auto& c : shell_.window_calls()) {
    if (c.rfind("emit:", 0) != 0) windows.push_back(c);
  }
  EXPECT_EQ(windows, (std::vector<std::string>{"hide", "show", "focus"}));
  // The slot is free again: the next run starts.
  ok("run_script", R"({"script":"let x = 1;"})");
  EXPECT_EQ(ended_run(this, state())["outcome"], "finished");
}

// The run's state once it has ended, waiting long enough to catch only a
// run that goes on after its Stop.
nlohmann::json run_after_stop(qv_app_lib::AppState& state, std::uint64_t id) {
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    {
      std::lock_guard lock(state.script_run.mutex);
      text = qv_app_lib::script_run_json(state.script_run.value);
    }
    auto j = nlohmann::json::parse(text);
    if (!j["active"].get<bool>() && j["id"].get<std::uint64_t>() >= id) return j;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

std::uint64_t run_id(qv_app_lib::AppState& state) {
  std::lock_guard lock(state.script_run.mutex);
  return state.script_run.value.id;
}

bool logged(qv_app_lib::AppState& state, const std::string& message) {
  for (const auto& l : qv_app_lib::get_log_lines(state, 0)) {
    if (l.message == message) return true;
  }
  return false;
}

// An anchor test during a stopped run, even of a name that is not there,
// leaves the Stop standing: the run ends and never gets past its sleep.
TEST_F(ScriptsTest, AnchorTestKeepsTheRunsStop) {
  ok("clear_logs");
  ok("run_script", R"({"script":"sleep_ms(4000); log_info(\"after sleep\"); loop {}"})");
  const auto id = run_id(state());
  ASSERT_TRUE(wait_for_line(state(), "skript-lauf gestartet"));
  EXPECT_EQ(ok("stop_script"), "null");
  EXPECT_NE(err("test_anchor", R"({"name":"nope"})"), "");
  EXPECT_NE(err("move_to_anchor", R"({"name":"nope"})"), "");
  auto run = run_after_stop(state(), id);
  ASSERT_FALSE(run.is_null()) << "the run went on after Stop";
  EXPECT_EQ(run["outcome"], "aborted");
  EXPECT_FALSE(logged(state(), "after sleep"));
}

// A Stop given at any moment of a run's start ends that run: straight after
// run_script answers, and during the settle before the script begins.
TEST_F(ScriptsTest, StopWhileTheRunStartsEndsIt) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ok("run_script", R"({"script":"loop {}"})");
    const auto id = run_id(state());
    EXPECT_EQ(ok("stop_script"), "null");
    auto run = run_after_stop(state(), id);
    ASSERT_FALSE(run.is_null()) << "the Stop was lost";
    EXPECT_EQ(run["outcome"], "aborted");
  }
  auto services = fake_services();
  services.sleep = [this](std::chrono::milliseconds) { (void)qv_app_lib::stop_script_run(state(), "page"); };
  app_.reset();
  app_ = qv_app_lib::start_app(shell_, services);
  open_new_project("settle");
  ok("run_script", R"({"script":"loop {}"})");
  auto run = run_after_stop(state(), run_id(state()));
  ASSERT_FALSE(run.is_null());
  EXPECT_EQ(run["outcome"], "aborted");
}

// While a run goes on, no other project can be opened or created (its log
// and its F9 stay with the run); F9 stops the run's own runtime even after
// the runtime slot got another one.
TEST_F(ScriptsTest, RunKeepsItsProjectAndF9ReachesIt) {
  auto hotkey = std::make_shared<std::optional<qv_app_lib::HotkeyApp>>();
  auto hotkey_mutex = std::make_shared<std::mutex>();
  auto services = fake_services();
  services.start_hotkey_listener = [hotkey, hotkey_mutex](const qv_app_lib::HotkeyApp& h) {
    std::lock_guard lock(*hotkey_mutex);
    hotkey->emplace(h);
    return qv_app_lib::HotkeyListener{
        .stop = std::make_shared<qv_app_lib::ListenerStop>(), .f8 = true, .f9 = true, .pointer = true};
  };
  app_.reset();
  app_ = qv_app_lib::start_app(shell_, services);
  const fs::path first = open_new_project("first");
  const fs::path other = home_ / "other";
  {
    nlohmann::json args = {{"path", other.native()}, {"name", "other"}};
    ok("create_project", args.dump());
    ok("open_project", nlohmann::json{{"path", first.native()}}.dump());
  }
  ok("clear_logs");
  ok("run_script", R"({"script":"loop {}"})");
  const auto id = run_id(state());
  ASSERT_TRUE(wait_for_line(state(), "skript-lauf gestartet"));
  EXPECT_EQ(err("open_project", nlohmann::json{{"path", other.native()}}.dump()), qv_app_lib::kProjectSwitchDuringRun);
  EXPECT_EQ(err("create_project", nlohmann::json{{"path", (home_ / "third").native()}, {"name", "third"}}.dump()),
            qv_app_lib::kProjectSwitchDuringRun);
  EXPECT_FALSE(fs::exists(home_ / "third"));
  EXPECT_EQ(nlohmann::json::parse(ok("current_project"))["root"], first.native());
  // A rebuilt runtime in the slot: F9 still reaches the run.
  ok("reinit_runtime");
  std::optional<qv_app_lib::HotkeyApp> f9;
  for (int i = 0; i < 500 && !f9; ++i) {
    {
      std::lock_guard lock(*hotkey_mutex);
      if (*hotkey) f9.emplace(**hotkey);
    }
    if (!f9) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(f9 && f9->abort_running_script);
  f9->abort_running_script(*f9);
  auto run = run_after_stop(state(), id);
  ASSERT_FALSE(run.is_null()) << "F9 did not reach the run";
  EXPECT_EQ(run["outcome"], "aborted");
  ASSERT_TRUE(wait_for_line(state(), "skript-lauf per F9 abgebrochen"));
  // Once the run has ended the other project opens.
  ok("open_project", nlohmann::json{{"path", other.native()}}.dump());
}

// Without F9 the notification's Stop ends the run and its "show" brings the
// window back during the run.
TEST_F(ScriptsTest, BeaconStopsAndShowsWithoutF9) {
  hotkeys_seen_ = false;
  app_.reset();
  app_ = qv_app_lib::start_app(shell_, fake_services());
  open_new_project("nof9");
  ok("run_script", R"({"script":"loop { }"})");
  qv_app_lib::RunBeaconCallbacks beacon;
  for (korvane_test::Deadline limit; !limit.passed() && !beacon.stop;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(recorder_->mutex);
    beacon = recorder_->beacon;
  }
  ASSERT_TRUE(beacon.stop && beacon.show);
  {
    std::lock_guard lock(shell_.mutex);
    shell_.calls.clear();
  }
  beacon.show();
  auto calls = shell_.window_calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "show");
  EXPECT_EQ(calls[1], "focus");
  EXPECT_NE(calls[2].find("\"active\":true"), std::string::npos) << calls[2];
  beacon.stop();
  EXPECT_EQ(ended_run(this, state())["outcome"], "aborted");
  ASSERT_TRUE(wait_for_line(state(), "skript-lauf per Benachrichtigung abgebrochen"));
  wait_for_notifications(*recorder_, 3);
  std::lock_guard lock(recorder_->mutex);
  EXPECT_EQ(recorder_->notifications.front().rfind("beacon: Korvane — Skript gestartet | ", 0), 0u);
  EXPECT_NE(std::find(recorder_->notifications.begin(), recorder_->notifications.end(), "beacon closed"),
            recorder_->notifications.end());
}

// Without F9 on a desktop whose notifications have no buttons, the run says
// so before the window hides (its state, the log) and its notification
// names the second start instead of a Stop that is not there.
TEST_F(ScriptsTest, WithoutNotificationButtonsTheRunNamesTheSecondStart) {
  for (const bool actions : {true, false}) {
    SCOPED_TRACE(actions ? "with actions" : "without actions");
    hotkeys_seen_ = false;
    app_.reset();
    auto services = fake_services();
    services.notification_actions = [actions] { return actions; };
    app_ = qv_app_lib::start_app(shell_, std::move(services));
    open_new_project(actions ? "buttons" : "nobuttons");
    {
      std::lock_guard lock(recorder_->mutex);
      recorder_->notifications.clear();
      recorder_->beacon = {};
    }
    {
      std::lock_guard lock(shell_.mutex);
      shell_.calls.clear();
    }
    ok("run_script", R"({"script":"loop { }"})");
    qv_app_lib::RunBeaconCallbacks beacon;
    for (int i = 0; i < 500 && !beacon.stop; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard lock(recorder_->mutex);
      beacon = recorder_->beacon;
    }
    ASSERT_TRUE(beacon.stop);
    // The first state the page hears, before the hide, already tells it.
    const auto calls = shell_.window_calls();
    const auto hide = std::find(calls.begin(), calls.end(), "hide");
    ASSERT_NE(hide, calls.end());
    const auto told = std::find_if(calls.begin(), hide,
                                   [](const std::string& c) { return c.find("\"active\":true") != std::string::npos; });
    ASSERT_NE(told, hide) << "no run state before the hide";
    EXPECT_NE(told->find(actions ? "\"notification_stop\":true" : "\"notification_stop\":false"), std::string::npos)
        << *told;
    {
      std::lock_guard lock(recorder_->mutex);
      // Whole in one line of GNOME Shell's message list (about 44 characters).
      const std::string body = actions ? "Ohne F9: ein Klick zeigt Korvane mit Stopp."
                                       : "Ohne F9: Korvane neu starten zeigt Stopp.";
      EXPECT_EQ(recorder_->notifications.front(), "beacon: Korvane — Skript gestartet | " + body);
    }
    EXPECT_EQ(logged(state(),
                     "F9 nicht verfügbar und die Benachrichtigungen dieses Desktops haben keine Knöpfe — ein "
                     "erneuter Start von Korvane holt das Fenster mit Stopp zurück"),
              !actions);
    ok("stop_script");
    EXPECT_EQ(ended_run(this, state())["outcome"], "aborted");
  }
}

// Anything thrown inside the worker ends the run as failed, logged, with the
// window shown again and the run slot free.
TEST_F(ScriptsTest, WorkerExceptionEndsTheRunAsFailed) {
  auto services = fake_services();
  services.start_hotkey_listener = [](const qv_app_lib::HotkeyApp&) -> qv_app_lib::HotkeyListener {
    throw std::runtime_error("kein listener");
  };
  app_.reset();
  {
    std::lock_guard lock(shell_.mutex);
    shell_.calls.clear();
  }
  app_ = qv_app_lib::start_app(shell_, services);
  open_new_project("throws");
  ok("clear_logs");
  ok("run_script", R"({"script":"let x = 1;"})");
  auto run = ended_run(this, state());
  ASSERT_FALSE(run.is_null());
  EXPECT_EQ(run["outcome"], "failed");
  EXPECT_EQ(run["error"], "interner Fehler: kein listener");
  ASSERT_TRUE(wait_for_line(state(), "skript fehlgeschlagen"));
  std::vector<std::string> windows;
  for (const auto& c : shell_.window_calls()) {
    if (c.rfind("emit:", 0) != 0) windows.push_back(c);
  }
  EXPECT_EQ(windows, (std::vector<std::string>{"show", "focus"}));
  EXPECT_EQ(err("stop_script"), qv_app_lib::kNoRunActive);
}

// Keys sent before the desktop has taken the keyboard focus off the hidden
// window go to no window: the first statement waits until it has, at most
// the stated limit, which the log names when it is reached.
TEST_F(ScriptsTest, FirstStatementWaitsForTheFocusToLeaveTheHiddenWindow) {
  using namespace std::chrono;
  const auto now_ms = [] { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); };
  const std::int64_t released = now_ms() + 600;
  shell_.focus_until_ms = released;
  ok("run_script", R"({"script":"log_info(\"erste\");"})");
  ASSERT_TRUE(wait_for_line(state(), "skript-lauf beendet"));
  std::uint64_t first = 0;
  bool warned = false;
  for (const auto& l : qv_app_lib::get_log_lines(state(), 0)) {
    if (l.message == "erste") first = l.timestamp_ms;
    if (l.message.find("tastatur-fokus") != std::string::npos) warned = true;
  }
  EXPECT_GE(static_cast<std::int64_t>(first), released) << "the script began while the window held the focus";
  EXPECT_FALSE(warned);
  {
    std::lock_guard lock(recorder_->mutex);
    ASSERT_FALSE(recorder_->sleeps.empty());
    EXPECT_LT(recorder_->sleeps.back(), qv_app_lib::kHiddenWindowSettle) << "the settle counts from the hide";
  }

  // A desktop that never takes it: the run goes on after the limit and says so.
  const std::size_t seen = qv_app_lib::get_log_lines(state(), 0).size();
  shell_.focus_until_ms = now_ms() + 3'600'000;
  const auto started = steady_clock::now();
  ok("run_script", R"({"script":"log_info(\"zweite\");"})");
  ASSERT_TRUE(wait_for_line(state(), "zweite"));
  EXPECT_GE(steady_clock::now() - started, qv_app_lib::kFocusLeaveLimit);
  std::vector<std::string> warns;
  const auto lines = qv_app_lib::get_log_lines(state(), 0);
  for (std::size_t i = seen; i < lines.size(); ++i) {
    if (lines[i].level == "WARN" && lines[i].message.find("tastatur-fokus") != std::string::npos)
      warns.push_back(lines[i].message);
  }
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].rfind("tastatur-fokus nach 3000 ms noch beim Korvane-Fenster — Lauf beginnt trotzdem", 0), 0u)
      << warns[0];
  shell_.focus_until_ms = 0;
  // The run ends on its own thread, which still shows the window through the
  // shell: the fixture must not go before it (a loaded machine ran the
  // teardown first, and the run called into the destroyed shell).
  EXPECT_NE(ended_run(this, state(), run_id(state())), nullptr);
}

TEST_F(ScriptsTest, SuccessfulRunAndNoRuntime) {
  ok("run_script", R"({"script":"let x = 40 + 2;"})");
  ASSERT_TRUE(wait_for_line(state(), "skript-lauf beendet"));
  wait_for_notifications(*recorder_, 3);
  {
    std::lock_guard lock(recorder_->mutex);
    ASSERT_EQ(recorder_->notifications.size(), 3u);
    EXPECT_EQ(recorder_->notifications[1],
              "Korvane — Skript erfolgreich beendet | Das Skript wurde vollständig und ohne Fehler ausgeführt.");
  }
  state().runtime.set(std::nullopt);
  EXPECT_EQ(err("run_script", R"({"script":"1"})"), "runtime not initialized");
}

// The notifications reach a freedesktop notification daemon on the test bus.
class NotificationDaemon {
 public:
  NotificationDaemon() {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr || ::access("/usr/bin/python3", X_OK) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--session", "--template", "notification_daemon",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Its name on the bus, however long python takes to start here; a mock that
    // ended (no dbusmock) ends the wait, and the test is skipped.
    korvane_test::eventually([this] { return ready() || exited(); }, korvane_test::hang_limit(),
                             std::chrono::milliseconds(25));
  }
  ~NotificationDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool exited() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  bool ready() const {
    if (pid_ <= 0) return false;
    return run_text(
               "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
               "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications")
               .find("true") != std::string::npos;
  }
  std::string calls() const {
    return run_text(
        "gdbus call --session --dest org.freedesktop.Notifications --object-path "
        "/org/freedesktop/Notifications --method org.freedesktop.DBus.Mock.GetMethodCalls Notify");
  }

 private:
  pid_t pid_ = -1;
};

bool wait_until_text(const std::function<bool()>& f) {
  for (korvane_test::Deadline limit; !limit.passed();) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST_F(ScriptsTest, NotificationsReachTheDaemon) {
  NotificationDaemon daemon;
  if (!daemon.ready()) GTEST_SKIP() << "no test bus or dbusmock";
  app_ = qv_app_lib::start_app(shell_, with_real_notifications());
  open_new_project("n");
  ok("run_script", R"({"script":"throw \"kaputt\";"})");
  std::string calls;
  for (korvane_test::Deadline limit; !limit.passed();) {
    calls = daemon.calls();
    if (calls.find("Skript fehlgeschlagen") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  auto started = calls.find(
      "<'Korvane'>, <uint32 0>, <''>, <'Korvane — Skript gestartet'>, <'Das Skript wird jetzt ausgeführt. F9 bricht ab.'>");
  auto failed = calls.find(
      "<'Korvane'>, <uint32 0>, <''>, <'Korvane — Skript fehlgeschlagen'>, <'Der Lauf wurde wegen eines Fehlers beendet: ");
  EXPECT_NE(started, std::string::npos) << calls;
  EXPECT_NE(failed, std::string::npos) << calls;
  EXPECT_LT(started, failed);
  EXPECT_NE(calls.find("kaputt"), std::string::npos);
  // The run's notification goes at its end; the result's when it is withdrawn
  // (a run's start, the window's close): none stays over the screen.
  auto closes = [] {
    return run_text(
        "gdbus call --session --dest org.freedesktop.Notifications --object-path "
        "/org/freedesktop/Notifications --method org.freedesktop.DBus.Mock.GetMethodCalls CloseNotification");
  };
  ASSERT_TRUE(wait_until_text([&] { return closes().find("[<1>]") != std::string::npos; })) << closes();
  qv_app_lib::withdraw_desktop_notifications();
  EXPECT_TRUE(wait_until_text([&] { return closes().find("[<2>]") != std::string::npos; })) << closes();
}

// What the process holds: open descriptors (eventfds among them), threads
// and resident memory.
struct Held {
  int fds = 0;
  int eventfds = 0;
  int threads = 0;
  long rss_kib = 0;
};

Held held_now() {
  Held h;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(e.path(), ec);
    if (ec) continue;  // the iterator's own descriptor, closed meanwhile
    ++h.fds;
    if (target.native() == "anon_inode:[eventfd]") ++h.eventfds;
  }
  for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task")) ++h.threads;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) h.rss_kib = std::stol(line.substr(6));
  }
  return h;
}

// Runs one after another in one start leave nothing behind. Each run's
// notification with Stop once kept its main context, and with it one
// eventfd, for good (a desktop's soft limit of 1024 ended the automation
// after about a thousand runs); each result notification kept a thread
// asleep for its 8 s. The real notification code on a real bus;
// KORVANE_TEST_RUNS sets the number of runs (1000 by hand).
TEST_F(ScriptsTest, RunsOneAfterAnotherHoldNoMoreDescriptorsOrThreads) {
  NotificationDaemon daemon;
  if (!daemon.ready()) GTEST_SKIP() << "no test bus or dbusmock";
  // The program's main loop, which takes the connections' "closed" emissions.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread main_loop([loop] { g_main_loop_run(loop); });
  struct StopLoop {
    GMainLoop* loop;
    std::thread& thread;
    ~StopLoop() {
      g_main_loop_quit(loop);
      thread.join();
      g_main_loop_unref(loop);
    }
  } stop_loop{loop, main_loop};
  app_ = qv_app_lib::start_app(shell_, with_real_notifications());
  open_new_project("runs");
  auto run = [this](int n) {
    const auto before = nlohmann::json::parse(ok("get_script_run"))["id"].get<std::uint64_t>();
    ok("run_script", nlohmann::json{{"script", fmt::format("log_info(\"lauf {}\");", n)}}.dump());
    return !ended_run(this, state(), before + 1).is_null();
  };
  constexpr int kWarmUp = 5;
  const char* runs_env = std::getenv("KORVANE_TEST_RUNS");
  const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 60;
  for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(run(i));
  // What the first runs made once (the connections' shared worker thread),
  // and what one run holds while it ends: its notification's thread with its
  // context and connection, the notifications' sender, the result shown
  // until the next run withdraws it.
  const Held start = held_now();
  constexpr int kInFlight = 3;
  Held most = start;
  for (int i = 0; i < runs; ++i) {
    ASSERT_TRUE(run(kWarmUp + i)) << "run " << i;
    {
      // The fake window's record of calls is the test's, not the program's.
      std::lock_guard lock(shell_.mutex);
      shell_.calls.clear();
    }
    const Held now = held_now();
    most = {std::max(most.fds, now.fds), std::max(most.eventfds, now.eventfds), std::max(most.threads, now.threads),
            std::max(most.rss_kib, now.rss_kib)};
    ASSERT_LE(now.eventfds, start.eventfds + kInFlight) << "after run " << i;
    ASSERT_LE(now.fds, start.fds + 2 * kInFlight) << "after run " << i;
    ASSERT_LE(now.threads, start.threads + kInFlight) << "after run " << i;
  }
  Held end = held_now();
  korvane_test::eventually([&] {
    end = held_now();
    return end.fds <= start.fds && end.eventfds <= start.eventfds && end.threads <= start.threads;
  });
  EXPECT_LE(end.eventfds, start.eventfds);
  EXPECT_LE(end.fds, start.fds);
  EXPECT_LE(end.threads, start.threads);
  RecordProperty("runs", runs);
  std::printf(
      "%d runs: descriptors %d -> %d (most %d), eventfds %d -> %d, threads %d -> %d (most %d), "
      "RSS %ld -> %ld KiB (most %ld)\n",
      runs, start.fds, end.fds, most.fds, start.eventfds, end.eventfds, start.threads, end.threads, most.threads,
      start.rss_kib, held_now().rss_kib, most.rss_kib);
}

}  // namespace
}  // namespace qv_app_test

namespace qv_app_test {
namespace {

bool wait_until(const std::function<bool()>& f) {
  for (korvane_test::Deadline limit; !limit.passed();) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// The beacon on a real bus: its notification carries Stop and the daemon's
// ActionInvoked reaches the callbacks; it holds no bus name (the program
// owns that from start to end).
TEST(RunBeacon, NotificationActionsOnTheBus) {
  NotificationDaemon daemon;
  if (!daemon.ready()) GTEST_SKIP() << "no test bus or dbusmock";
  std::atomic<int> stops{0};
  std::atomic<int> shows{0};
  auto close = qv_app_lib::start_run_beacon("Korvane — Skript gestartet", "läuft",
                                            {[&] { ++stops; }, [&] { ++shows; }});
  ASSERT_TRUE(wait_until([&] { return daemon.calls().find("Skript gestartet") != std::string::npos; }));
  const std::string calls = daemon.calls();
  EXPECT_NE(calls.find("['default', 'Korvane zeigen', 'stop', 'Stopp']"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'resident': <true>"), std::string::npos) << calls;
  // Low urgency: GNOME Shell shows no banner for it, only its message list.
  EXPECT_NE(calls.find("'urgency': <byte 0x00>"), std::string::npos) << calls;
  const char* emit =
      "gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications "
      "--method org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.Notifications ActionInvoked us ";
  run_text(std::string(emit) + "\"[<uint32 1>, <'stop'>]\"");
  ASSERT_TRUE(wait_until([&] { return stops.load() == 1; }));
  run_text(std::string(emit) + "\"[<uint32 1>, <'default'>]\"");
  // Another notification's action is not ours.
  run_text(std::string(emit) + "\"[<uint32 7>, <'stop'>]\"");
  ASSERT_TRUE(wait_until([&] { return shows.load() == 1; }));
  EXPECT_EQ(stops.load(), 1);
  // The mock server lists no "actions" among its capabilities.
  EXPECT_FALSE(qv_app_lib::notifications_have_actions());
  EXPECT_NE(run_text("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                     "--method org.freedesktop.DBus.NameHasOwner org.korvane.Korvane")
                .find("false"),
            std::string::npos);
  close();
}

}  // namespace
}  // namespace qv_app_test

namespace qv_app_test {
namespace {

// Why input is missing, as the status line shows it: a cancelled permission
// dialog is mended by asking again, not by the set-up script and a new login.
TEST(InputUnavailableReason, NamesTheMendThatWorks) {
  const std::string cancelled = qv_app_lib::input_unavailable_reason("Portal request didn't succeed: Cancelled",
                                                                     "no /dev/uinput");
  EXPECT_EQ(cancelled.rfind(qv_app_lib::kInputDialogCancelled, 0), 0u) << cancelled;
  EXPECT_EQ(cancelled.find("setup-input-access"), std::string::npos) << cancelled;
  const std::string missing = qv_app_lib::input_unavailable_reason("", "no /dev/uinput");
  EXPECT_NE(missing.find("scripts/setup-input-access.sh"), std::string::npos) << missing;
}

}  // namespace
}  // namespace qv_app_test
