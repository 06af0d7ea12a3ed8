#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>

#include "app_fixture.hpp"
#include "korvane_wait.hpp"
#include "do_zave/project.hpp"
#include "support/sized_xvfb.hpp"

namespace qv_app_test {
namespace {

using ProjectsTest = AppTest;

TEST_F(ProjectsTest, FirstBootstrapCreatesTheDefaultProject) {
  std::string answer = ok("bootstrap");
  fs::path root = home_ / "Korvane" / "default";
  EXPECT_TRUE(fs::is_regular_file(root / "project.toml"));
  for (const char* d : {"anchors", "anchors/captures", "scripts", "logs"}) EXPECT_TRUE(fs::is_directory(root / d)) << d;
  nlohmann::ordered_json expected_project = {{"root", root.native()}, {"meta", {{"name", "Default"}}}};
  EXPECT_EQ(answer, fmt::format(R"({{"project":{{"root":"{0}","meta":{{"name":"Default"}}}},)"
                                R"("config":{{"screen_width":64,"screen_height":48,"recorder_crop_radius":100}},)"
                                R"("recents":[{{"path":"{0}","name":"Default","exists":true}}]}})",
                                root.native()));
  auto recents = do_zave::recent_projects_from_toml(read_file(home_ / "cfg" / "korvane" / "recents.toml"));
  ASSERT_TRUE(recents.has_value());
  ASSERT_EQ(recents->paths.size(), 1u);
  EXPECT_EQ(recents->paths[0], root);
  // The detected size is kept, and the runtime is ready.
  EXPECT_EQ(ok("get_config"), R"({"screen_width":64,"screen_height":48,"recorder_crop_radius":100})");
  // The capture probe bootstrap started may already have added the desktop's
  // keyboard layout to the status.
  auto status = nlohmann::json::parse(ok("runtime_status"));
  EXPECT_EQ(status.value("ready", false), true) << status.dump();
  EXPECT_EQ(status.value("anchor_count", -1), 0) << status.dump();
  EXPECT_EQ(ok("current_project"), expected_project.dump());
}

// An X11 desktop without a Screenshot portal: the size comes from the X
// server; with no server either, the configured size stays.
TEST_F(ProjectsTest, BootstrapWithoutScreenshotTakesTheX11ScreenSize) {
  SizedXvfb xvfb("1280x720x24");
  if (!xvfb.display()) GTEST_SKIP() << "Xvfb not available";
  EnvGuard display("DISPLAY", xvfb.display());
  EnvGuard wayland("WAYLAND_DISPLAY", std::nullopt);
  screen_->fail = true;
  std::string answer = ok("bootstrap");
  EXPECT_NE(answer.find(R"("config":{"screen_width":1280,"screen_height":720,"recorder_crop_radius":100})"),
            std::string::npos)
      << answer;
  EXPECT_EQ(ok("get_config"), R"({"screen_width":1280,"screen_height":720,"recorder_crop_radius":100})");
  EXPECT_EQ(qv_app_lib::x11_screen_size(xvfb.display()->c_str()), std::make_pair(1280u, 720u));
  // The probe bootstrap started reads the keyboard layout from this server:
  // it must be done before the server goes, or Xlib ends the process.
  EXPECT_TRUE(korvane_test::eventually([&] {
    return ok("get_capture_capability").find("\"probed\":true") != std::string::npos;
  })) << "the capture probe did not finish";
}

TEST_F(ProjectsTest, BootstrapWithoutScreenshotOrXServerKeepsTheConfiguredSize) {
  EnvGuard display("DISPLAY", std::nullopt);
  screen_->fail = true;
  std::string answer = ok("bootstrap");
  EXPECT_NE(answer.find(R"("config":{"screen_width":1920,"screen_height":1080,"recorder_crop_radius":100})"),
            std::string::npos);
  EXPECT_EQ(qv_app_lib::x11_screen_size(":4093"), std::nullopt);
}

TEST_F(ProjectsTest, BootstrapOpensTheFirstRecentThatStillExists) {
  fs::path gone = home_ / "gone";
  fs::path second = home_ / "second";
  ASSERT_TRUE(do_zave::create_project_dir(second, "Zweites").has_value());
  do_zave::RecentProjects r{{gone, second}};
  ASSERT_TRUE(qv_app_lib::save_recent_projects(r).has_value());
  std::string answer = ok("bootstrap");
  EXPECT_NE(answer.find(R"("meta":{"name":"Zweites"})"), std::string::npos);
  EXPECT_NE(answer.find(fmt::format(R"({{"path":"{}","name":"gone","exists":false}})", gone.native())),
            std::string::npos)
      << answer;
  auto saved = qv_app_lib::load_recent_projects();
  ASSERT_EQ(saved.paths.size(), 2u);
  EXPECT_EQ(saved.paths[0], second);
  EXPECT_EQ(saved.paths[1], gone);
}

TEST_F(ProjectsTest, RecentsUpkeep) {
  write_file(home_ / "cfg" / "korvane" / "recents.toml", "this is = = not toml");
  EXPECT_TRUE(qv_app_lib::load_recent_projects().paths.empty());
  do_zave::RecentProjects r;
  for (int i = 0; i < 11; ++i) qv_app_lib::push_recent_project(r, home_ / fmt::format("p{}", i));
  ASSERT_EQ(r.paths.size(), 10u);
  EXPECT_EQ(r.paths.front(), home_ / "p10");
  EXPECT_EQ(r.paths.back(), home_ / "p1");
  qv_app_lib::push_recent_project(r, fs::path((home_ / "p5").native() + "/"));
  EXPECT_EQ(r.paths.size(), 10u);
  EXPECT_EQ(r.paths.front().native(), (home_ / "p5").native() + "/");
  EXPECT_TRUE(qv_app_lib::paths_equal("a//b/./c/", "a/b/c"));
  EXPECT_FALSE(qv_app_lib::paths_equal("a/B", "a/b"));
  EXPECT_FALSE(qv_app_lib::paths_equal("a/../b", "b"));
}

TEST_F(ProjectsTest, OpenAndCreateFailures) {
  fs::path empty = home_ / "empty";
  fs::create_directories(empty);
  EXPECT_EQ(err("open_project", nlohmann::json{{"path", empty.native()}}.dump()),
            fmt::format("öffnen: read {}", (empty / "project.toml").native()));
  fs::path root = open_new_project("p");
  EXPECT_EQ(err("create_project", nlohmann::json{{"path", root.native()}, {"name", "x"}}.dump()),
            fmt::format("an {} liegt bereits ein Projekt — bitte öffnen statt anlegen", root.native()));
}

TEST_F(ProjectsTest, ReinitWithoutProject) { EXPECT_EQ(err("reinit_runtime"), "kein Projekt geöffnet"); }

TEST_F(ProjectsTest, AFailedBuildLeavesNoRuntimeOfTheOldProject) {
  fs::path b = open_new_project("b");
  write_file(b / "anchors" / "anchors.toml", "[[anchors]\nbroken");
  open_new_project("a");
  EXPECT_EQ(ok("runtime_status"), R"({"ready":true,"anchor_count":0})");
  std::string e = err("open_project", nlohmann::json{{"path", b.native()}}.dump());
  EXPECT_EQ(e.rfind("anchor toml load: ", 0), 0u) << e;
  EXPECT_EQ(ok("runtime_status"), R"({"ready":false,"anchor_count":0})");
  EXPECT_EQ(err("save_anchor", R"({"anchor":{"name":"x","samples":[],"threshold":0.9,"strategies":[]}})"),
            "runtime not initialized");
  EXPECT_EQ(read_file(b / "anchors" / "anchors.toml"), "[[anchors]\nbroken");
}

// bootstrap builds on the pool while open_project builds on the serial lane:
// the build that finishes last must not leave its runtime beside the other
// project. Here bootstrap's build waits in its backend until open_project
// is done.
TEST_F(ProjectsTest, BootstrapRacingOpenProjectLeavesNoForeignRuntime) {
  fs::path other = home_ / "other";
  ASSERT_TRUE(do_zave::create_project_dir(other, "other").has_value());
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  std::atomic<int> builds{0};
  auto services = fake_services();
  auto plain = services.make_uinput;
  services.make_uinput = [&, plain](std::uint32_t w, std::uint32_t h) {
    if (builds++ == 0) {
      entered.set_value();
      release_f.wait();
    }
    return plain(w, h);
  };
  app_ = qv_app_lib::start_app(shell_, services);
  std::promise<qv_app_lib::TextResult> boot;
  app().invoke_text("bootstrap", "{}", [&](qv_app_lib::TextResult r) { boot.set_value(std::move(r)); });
  entered.get_future().wait();
  ok("open_project", nlohmann::json{{"path", other.native()}}.dump());
  release.set_value();
  auto booted = boot.get_future().get();
  EXPECT_FALSE(booted.has_value());
  ASSERT_TRUE(state().project.get().has_value());
  EXPECT_EQ(state().project.get()->root, other);
  auto rt = state().runtime.get();
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(rt->anchors_dir(), other / "anchors");
}

TEST_F(ProjectsTest, BrokenAnchorsFileKeepsTheRuntimeOfTheSameProject) {
  fs::path root = open_new_project("p");
  ok("save_anchor", R"({"anchor":{"name":"x","samples":[],"threshold":0.9,"strategies":[]}})");
  write_file(root / "anchors" / "anchors.toml", "[[anchors]\nbroken");
  std::string e = err("reinit_runtime");
  EXPECT_EQ(e.rfind("anchor toml load: ", 0), 0u) << e;
  EXPECT_EQ(ok("runtime_status"), R"({"ready":true,"anchor_count":1})");
}

// Every folder and file beneath `root` with its content, but the run log:
// this process's log lines reach every App's run log.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out[fs::relative(e.path(), root).native()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
  }
  out.erase("anchors/korvane.log");
  return out;
}

std::string open_elsewhere(const fs::path& root) {
  return fmt::format(
      "Das Projekt ist bereits in einer anderen Korvane-Instanz geöffnet (pid {}, etwa in einer anderen Sitzung): {} "
      "— dort ein anderes Projekt öffnen oder Korvane beenden, dann erneut versuchen",
      ::getpid(), root.native());
}

bool project_of(qv_app_lib::App& app, const fs::path& root) {
  auto p = app.state().project.get();
  return p && p->root == root;
}

// Two Korvanes on two session buses (two logins, an X11 and a Wayland
// session) share the user's projects. While one has a project open, the
// other's open of it, by any path to it, is refused before anything in it
// is written: no folder made again, no run log emptied. Two Apps in one
// process conflict as two processes do (the lock is on an open file
// description).
TEST_F(ProjectsTest, AProjectOpenInAnotherKorvaneIsRefusedUntouched) {
  fs::path root = open_new_project("p");
  ok("save_script", R"({"name":"s","content":"log_info(1);"})");
  fs::remove_all(root / "logs");  // an open would make it again
  fs::create_directory_symlink(root, home_ / "link");
  const auto files = tree_of(root);
  const std::string log = read_file(root / "anchors" / "korvane.log");
  ASSERT_NE(log.find("runtime bereit"), std::string::npos) << log;

  FakeShell other_shell;
  auto other = qv_app_lib::start_app(other_shell, fake_services());
  struct Case {
    const char* cmd;
    fs::path path;  // "": bootstrap's reopen of the last project
  } cases[] = {{"open_project", root},
               {"open_project", root.native() + "/"},
               {"open_project", home_ / "link"},
               {"bootstrap", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.cmd, c.path.native()));
    const std::string args = c.path.empty() ? "{}" : nlohmann::json{{"path", c.path.native()}}.dump();
    auto answer = call_on(*other, c.cmd, args);
    EXPECT_EQ(answer ? "answered: " + *answer : answer.error(), open_elsewhere(c.path.empty() ? root : c.path));
    EXPECT_FALSE(other->state().project.get().has_value());
    EXPECT_EQ(tree_of(root), files);
    // Not emptied: it still starts with what it held.
    EXPECT_EQ(read_file(root / "anchors" / "korvane.log").rfind(log, 0), 0u);
  }
  EXPECT_TRUE(project_of(app(), root));
  EXPECT_EQ(ok("runtime_status"), R"({"ready":true,"anchor_count":0})");
}

// The lock goes with the project: a switch away releases it for the other
// Korvane, and then the other one holds it. A run_shell command's child that
// lives on (a background job) never inherited it. Reopening the project a
// Korvane holds, and its ending, work as before.
TEST_F(ProjectsTest, TheLockGoesWithTheOpenProject) {
  fs::path p = open_new_project("p");
  fs::path pid_file = home_ / "child.pid";
  const std::string script = fmt::format(R"(run_shell("sleep 600 >/dev/null 2>&1 </dev/null & echo $! > '{}'");)",
                                         pid_file.native());
  ok("run_script", nlohmann::json{{"script", script}}.dump());
  std::string child;
  ASSERT_TRUE(korvane_test::eventually([&] {
    auto run = state().script_run.get();
    child = read_file(pid_file);
    return !run.active && run.outcome == "finished" && child.find('\n') != std::string::npos;
  })) << state().script_run.get().error;
  struct Kill {
    pid_t pid;
    ~Kill() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } kill_child{static_cast<pid_t>(std::stol(child))};
  ASSERT_EQ(::kill(kill_child.pid, 0), 0) << "the shell's background child is gone";

  FakeShell other_shell;
  auto other = qv_app_lib::start_app(other_shell, fake_services());
  const std::string open_p = nlohmann::json{{"path", p.native()}}.dump();
  auto refused = call_on(*other, "open_project", open_p);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), open_elsewhere(p));
  ok("open_project", open_p);
  ok("reinit_runtime");

  fs::path q = open_new_project("q");
  ASSERT_TRUE(call_on(*other, "open_project", open_p).has_value());
  EXPECT_TRUE(project_of(*other, p));
  EXPECT_EQ(err("open_project", open_p), open_elsewhere(p));
  EXPECT_TRUE(project_of(app(), q));
  // The other one's reload reopens the project it holds.
  auto booted = call_on(*other, "bootstrap");
  ASSERT_TRUE(booted.has_value()) << booted.error();
  EXPECT_TRUE(project_of(*other, p));
  EXPECT_TRUE(call_on(*other, "reinit_runtime").has_value());
  korvane_test::eventually([&] { return other->state().capture_capability.get().probed; });

  other.reset();
  ok("open_project", open_p);
  EXPECT_TRUE(project_of(app(), p));
}

TEST(InputChoice, Table) {
  using qv_app_lib::choose_input_backend;
  using qv_app_lib::InputChoice;
  struct Row {
    std::optional<std::string_view> backend, session;
    InputChoice expected;
  };
  std::vector<Row> rows = {
      {"tablet", std::nullopt, InputChoice::Tablet},     {"TABLET", "x11", InputChoice::Tablet},
      {"Tablet", "wayland", InputChoice::Tablet},        {"portal", "x11", InputChoice::Portal},
      {" portal", "wayland", InputChoice::Uinput},       {"", "wayland", InputChoice::Portal},
      {std::nullopt, "Wayland", InputChoice::Portal},    {std::nullopt, "x11", InputChoice::Uinput},
      {std::nullopt, std::nullopt, InputChoice::Uinput}, {"uinput", "wayland", InputChoice::Uinput},
      {std::nullopt, " wayland", InputChoice::Uinput},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(choose_input_backend(r.backend, r.session), r.expected)
        << r.backend.value_or("<unset>") << " / " << r.session.value_or("<unset>");
  }
}

TEST_F(ProjectsTest, FallbacksTryTheBackendsInOrder) {
  {
    EnvGuard b("QV_INPUT_BACKEND", "TABLET");
    EnvGuard s("XDG_SESSION_TYPE", "wayland");
    open_new_project("t");
  }
  {
    EnvGuard s("XDG_SESSION_TYPE", "wayland");
    write_file(home_ / "data" / "korvane" / "portal_restore_token", "  tok-1\n");
    ok("reinit_runtime");
    write_file(home_ / "data" / "korvane" / "portal_restore_token", "  \n");
    ok("reinit_runtime");
  }
  std::lock_guard lock(recorder_->mutex);
  EXPECT_EQ(recorder_->backends,
            (std::vector<std::string>{"tablet", "uinput", "portal:tok-1", "uinput", "portal", "uinput"}));
}

TEST_F(ProjectsTest, TokenFilesAreOwnerOnly) {
  fs::path path = home_ / "data" / "korvane" / "portal_restore_token";
  write_file(path, "old");
  ::chmod(path.c_str(), 0644);
  qv_app_lib::save_portal_token("new-token");
  EXPECT_EQ(read_file(path), "new-token");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  qv_app_lib::save_screencast_token("sc");
  fs::path sc = home_ / "data" / "korvane" / "screencast_restore_token";
  EXPECT_EQ(read_file(sc), "sc");
  ASSERT_EQ(::stat(sc.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(qv_app_lib::read_token(path), "new-token");
  write_file(path, " \n");
  EXPECT_FALSE(qv_app_lib::read_token(path).has_value());
  // Replaced, not written in place: a second name of the old file keeps the
  // old token, and a failure answers the system's reason.
  fs::path twin = home_ / "twin";
  fs::create_hard_link(path, twin);
  ASSERT_TRUE(qv_app_lib::write_token(path, "third").has_value());
  EXPECT_EQ(read_file(path), "third");
  EXPECT_EQ(read_file(twin), " \n");
  fs::path dir = home_ / "a_dir";
  fs::create_directories(dir / "x");
  auto failed = qv_app_lib::write_token(dir, "t");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Is a directory (os error 21)");
}

// Without any input device (X11: no RemoteDesktop portal; the real uinput
// backend on a machine without a writable /dev/uinput) the runtime comes up:
// anchors are made, saved, listed and tested; every input action fails with
// the reason and its mend.
TEST_F(ProjectsTest, WithoutInputDevicesAnchorsWorkAndInputIsRefusedWithTheReason) {
  if (::access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "/dev/uinput is writable here";
  EnvGuard s("XDG_SESSION_TYPE", "x11");
  auto services = fake_services();
  services.make_uinput = qv_app_lib::default_services().make_uinput;
  app_ = qv_app_lib::start_app(shell_, services);
  fs::path root = open_new_project("real");
  auto status = nlohmann::json::parse(ok("runtime_status"));
  EXPECT_EQ(status["ready"], true);
  ASSERT_TRUE(status.contains("input_unavailable")) << status.dump();
  std::string reason = status["input_unavailable"].get<std::string>();
  EXPECT_EQ(reason.rfind("kein RemoteDesktop-Portal (nur GNOME und KDE unter Wayland bieten es); uinput init failed: "
                         "input synthesis failed: ",
                         0),
            0u)
      << reason;
  EXPECT_NE(reason.find("scripts/setup-input-access.sh"), std::string::npos) << reason;

  auto tested = anchor_from_capture("K", 10, 8, 20, 16);
  EXPECT_EQ(nlohmann::json::parse(ok("list_anchors")).size(), 1u);
  EXPECT_TRUE(fs::exists(root / "anchors" / "anchors.toml"));
  EXPECT_EQ(tested["found"], true) << tested.dump();
  EXPECT_EQ(err("move_to_anchor", R"({"name":"K"})"), "input synthesis failed: " + reason);
}

}  // namespace
}  // namespace qv_app_test
