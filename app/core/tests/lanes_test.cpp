// Where the commands run: the user's saves and the quick reads never wait
// behind captures, locates or a portal that does not answer.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "fake_screen_portal.hpp"
#include "korvane_wait.hpp"
#include "qv_app_lib/pending_input.hpp"
#include "qv_capture_linux/portal_screenshot.hpp"
#include "qv_log/log.hpp"

namespace qv_app_test {
namespace {

using Clock = std::chrono::steady_clock;

// The answers of calls sent without waiting, in the order they came. The
// replies share its record, so an answer that comes after a failed test
// has ended finds it still there.
class Answers {
 public:
  struct Answer {
    std::string label;
    std::string text;
    Clock::time_point at;
  };
  // Sends `cmd`; its answer is kept under `label`.
  void send(qv_app_lib::App& app, const std::string& label, const std::string& cmd, const std::string& args = "{}") {
    app.invoke_text(cmd, args, [got = got_, label](qv_app_lib::TextResult r) {
      std::lock_guard lock(got->mutex);
      got->list.push_back({label, r ? *r : "ERROR " + r.error(), Clock::now()});
      got->cv.notify_all();
    });
  }
  // Waits (with the hang limit) until `n` answers are in.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(got_->mutex);
    return got_->cv.wait_for(lock, korvane_test::hang_limit(), [&] { return got_->list.size() >= n; });
  }
  // Waits until the answer under `label` is in.
  bool wait_for(const std::string& label) {
    std::unique_lock lock(got_->mutex);
    return got_->cv.wait_for(lock, korvane_test::hang_limit(), [&] {
      return std::any_of(got_->list.begin(), got_->list.end(), [&](const Answer& a) { return a.label == label; });
    });
  }
  std::vector<Answer> all() {
    std::lock_guard lock(got_->mutex);
    return got_->list;
  }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& a : all()) out.push_back(a.label);
    return out;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Answer> list;
  };
  std::shared_ptr<Shared> got_ = std::make_shared<Shared>();
};

// The application over the real portal capture backend, against a Screenshot
// portal on the test bus that takes every request and never answers it.
class SilentPortalTest : public AppTest {
 protected:
  void SetUp() override {
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run inside tests/with-test-env)";
    portal_ = std::make_unique<capture_test::FakePortal>();
    if (!portal_->ok()) GTEST_SKIP() << "fake portal unavailable: " << portal_->error();
    portal_->export_object(
        qv_portal::kPortalObjectPath, capture_test::kScreenshotOnlyXml, [](capture_test::Invocation& inv) {
          if (inv.call().interface == "org.freedesktop.DBus.Properties") {
            std::map<std::string, std::map<std::string, qv_portal::Variant>> props;
            props["org.freedesktop.portal.Screenshot"]["version"] = qv_portal::Variant::take(g_variant_new_uint32(2));
            capture_test::FakePortal::answer_properties(inv, props);
            return;
          }
          if (inv.method() != "Screenshot") return;
          // The request object, and then nothing.
          const std::string path = inv.request_path_for(capture_test::token_of(inv));
          inv.reply(g_variant_new("(o)", path.c_str()));
        });
    ASSERT_TRUE(portal_->own_name());
    qv_app_lib::Services s = fake_services();
    s.make_capture = [] { return std::make_shared<qv_capture_linux::PortalScreenshotCapture>(); };
    app_ = qv_app_lib::start_app(shell_, std::move(s));
  }
  void TearDown() override {
    app_.reset();
    portal_.reset();
  }
  std::unique_ptr<capture_test::FakePortal> portal_;
};

// Four captures from the page and a save sent right after them: the save is
// answered at once, and the captures, all waiting on the one request, fail
// together at its limit (not one limit after the other, the save behind them).
TEST_F(SilentPortalTest, ASaveIsNotHeldUpAndTheCapturesShareOneRequest) {
  const fs::path root = open_new_project();
  Answers answers;
  for (int i = 0; i < 4; ++i) answers.send(app(), fmt::format("capture {}", i), "capture_screen");
  answers.send(app(), "save", "save_script", R"j({"name":"arbeit","content":"click(\"OK\")"})j");

  ASSERT_TRUE(answers.wait_for("save"));
  EXPECT_EQ(answers.labels(), std::vector<std::string>{"save"}) << "the save waited behind captures";
  EXPECT_EQ(read_file(root / "scripts" / "arbeit.rhai"), "click(\"OK\")");

  ASSERT_TRUE(answers.wait_for(5));
  std::vector<Clock::time_point> failed;
  for (const auto& a : answers.all()) {
    if (a.label == "save") continue;
    EXPECT_EQ(a.text,
              "ERROR capture: screen capture failed: Screenshot-Portal hat nicht innerhalb von 4 s geantwortet — "
              "Bildschirmaufnahme über das Portal auf diesem System nicht verfügbar")
        << a.label;
    failed.push_back(a.at);
  }
  EXPECT_EQ(portal_->calls_of("Screenshot").size(), 1u);
  ASSERT_EQ(failed.size(), 4u);
  const auto [first, last] = std::minmax_element(failed.begin(), failed.end());
  EXPECT_LT(*last - *first, qv_capture_linux::kPortalTimeout) << "the captures failed one limit after the other";
}

// A capture backend that, once told to hold, holds every capture until the
// test lets them go.
class HeldCapture : public FakeCapture {
 public:
  using FakeCapture::FakeCapture;
  do_zave::CoreResult<do_zave::CapturedFrame> capture_screen(std::uint32_t id) override {
    {
      std::unique_lock lock(mutex_);
      if (holding_) {
        ++entered_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !holding_; });
      }
    }
    return FakeCapture::capture_screen(id);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, korvane_test::hang_limit(), [&] { return entered_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool holding_ = false;
};

class CrowdTest : public AppTest {
 protected:
  CrowdTest() { screen_ = held_; }
  ~CrowdTest() override { held_->release(); }
  std::shared_ptr<HeldCapture> held_ = std::make_shared<HeldCapture>(gradient(64, 48));
};

// A crowd of slow calls (captures and locates that cannot finish) fills the
// worker threads and queues behind them; the page's lists, status and
// configuration reads and a save answer meanwhile.
TEST_F(CrowdTest, QuickCallsAnswerWhileSlowOnesAreOut) {
  open_new_project();
  const std::string capture = nlohmann::json::parse(ok("capture_screen_hidden")).get<std::string>();
  const std::string sample =
      nlohmann::json::parse(
          ok("crop_capture_to_anchor",
             nlohmann::json{
                 {"captureRelativePath", capture}, {"anchorName", "Knopf"}, {"x", 4}, {"y", 4}, {"w", 16}, {"h", 16}}
                 .dump()))
          .get<std::string>();
  nlohmann::json anchor = {{"name", "Knopf"},
                           {"samples", {{{"path", sample}, {"click_offset", {{"frac_x", 0.5}, {"frac_y", 0.5}}}}}},
                           {"threshold", 0.9},
                           {"strategies", {"GrayscaleNcc"}}};
  ok("save_anchor", nlohmann::json{{"anchor", anchor}}.dump());
  held_->hold();

  Answers slow;
  const int crowd = 12;
  for (int i = 0; i < crowd; ++i) {
    switch (i % 3) {
      case 0: slow.send(app(), fmt::format("test {}", i), "test_anchor", R"({"name":"Knopf"})"); break;
      case 1: slow.send(app(), fmt::format("hidden {}", i), "capture_screen_hidden"); break;
      default: slow.send(app(), fmt::format("capture {}", i), "capture_screen"); break;
    }
  }
  ASSERT_TRUE(held_->wait_entered(4));

  const std::vector<std::pair<std::string, std::string>> quick = {{"list_anchors", "{}"},
                                                                  {"list_scripts", "{}"},
                                                                  {"runtime_status", "{}"},
                                                                  {"get_config", "{}"},
                                                                  {"current_project", "{}"},
                                                                  {"get_capture_capability", "{}"},
                                                                  {"save_script", R"({"name":"s","content":"1"})"}};
  Answers answers;
  for (const auto& [cmd, args] : quick) {
    answers.send(app(), cmd, cmd, args);
    ASSERT_TRUE(answers.wait_for(cmd)) << cmd << " waited behind the slow calls";
  }
  for (const auto& a : answers.all()) EXPECT_FALSE(a.text.starts_with("ERROR")) << a.label << ": " << a.text;
  EXPECT_NE(answers.all().front().text.find("\"Knopf\""), std::string::npos);
  EXPECT_TRUE(slow.all().empty()) << "a slow call finished while its capture was held";

  held_->release();
  ASSERT_TRUE(slow.wait_for(crowd));
  for (const auto& a : slow.all()) EXPECT_FALSE(a.text.starts_with("ERROR")) << a.label << ": " << a.text;
}

class CountingInput : public FakeInput {
 public:
  qv_runtime::VoidResult click(qv_runtime::MouseButton) override {
    ++clicks;
    return {};
  }
  std::atomic<int> clicks{0};
};

// A desktop whose permission dialog for the input session stays open until
// the test answers it, as the real RemoteDesktop portal's session start waits
// for the user's click.
class AskingDesktop {
 public:
  do_zave::CoreResult<qv_runtime::InputHandle> start() {
    std::unique_lock lock(mutex_);
    ++asked_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return answered_ > 0; });
    --answered_;
    if (!grant_) return std::unexpected(do_zave::CoreError::input("Portal request didn't succeed: Cancelled"));
    return qv_runtime::InputHandle(input);
  }
  // Answers the dialog open now (or the next one).
  void answer(bool grant) {
    std::lock_guard lock(mutex_);
    grant_ = grant;
    ++answered_;
    cv_.notify_all();
  }
  bool wait_asked(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, korvane_test::hang_limit(), [&] { return asked_ >= n; });
  }
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::shared_ptr<CountingInput> input = std::make_shared<CountingInput>();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int asked_ = 0;
  int answered_ = 0;
  bool grant_ = false;
};

class AskingDesktopTest : public AppTest {
 protected:
  void SetUp() override {
    auto s = fake_services();
    s.start_portal = [desk = desk_](std::optional<std::string>, std::function<void(const std::string&)>) {
      return desk->start();
    };
    app_ = qv_app_lib::start_app(shell_, std::move(s));
  }
  void TearDown() override {
    // The asking thread ends before the fixture its fakes use.
    if (desk_->asked() > 0) desk_->answer(false);
    wait_for_input();
  }
  // Until the runtime's input is no longer waiting for the desktop.
  bool wait_for_input() {
    auto kept = std::dynamic_pointer_cast<qv_app_lib::PendingInput>(state().kept_portal.get());
    return !kept || kept->wait_bound(korvane_test::hang_limit()) != nullptr;
  }
  nlohmann::json status() { return nlohmann::json::parse(ok("runtime_status")); }
  std::string anchors_of(const fs::path& root) { return read_file(root / "anchors" / "anchors.toml"); }
  static std::string anchor_args(const std::string& name) {
    return nlohmann::json{
        {"anchor",
         {{"name", name}, {"samples", nlohmann::json::array()}, {"threshold", 0.9}, {"strategies", {"GrayscaleNcc"}}}}}
        .dump();
  }
  EnvGuard backend_env_{"QV_INPUT_BACKEND", "portal"};
  std::shared_ptr<AskingDesktop> desk_ = std::make_shared<AskingDesktop>();
};

// While the desktop's dialog for the input permission is open, projects are
// created and opened and the page's saves are answered, each landing in the
// project open at the time; the builds meanwhile ask the desktop once, and
// input comes when the dialog is answered. (The builds waited for the dialog
// on the lane the saves take: every save waited, and a window closed then
// lost the edit its close could not save.)
TEST_F(AskingDesktopTest, SavesAnswerWhileThePermissionDialogIsOpen) {
  qv_log::ScopedCapture logs("info");
  const fs::path one = open_new_project("eins");
  ASSERT_TRUE(desk_->wait_asked(1));
  EXPECT_EQ(status(), nlohmann::json::parse(fmt::format(R"({{"ready":true,"anchor_count":0,"input_waiting":"{}"}})",
                                                        qv_app_lib::kInputWaiting)));
  EXPECT_EQ(ok("save_script", R"({"name":"eins","content":"click(\"a\");"})"), R"("eins.rhai")");
  ok("save_anchor", anchor_args("a"));
  EXPECT_EQ(read_file(one / "scripts" / "eins.rhai"), "click(\"a\");");
  EXPECT_NE(anchors_of(one).find("name = \"a\""), std::string::npos) << anchors_of(one);
  // Input says why it cannot act yet.
  auto rt = state().runtime.get();
  ASSERT_TRUE(rt);
  const auto clicked = rt->input()->click(qv_runtime::MouseButton::Left);
  ASSERT_FALSE(clicked);
  EXPECT_EQ(clicked.error().message(), fmt::format("input synthesis failed: {}", qv_app_lib::kInputWaiting));

  // Another project meanwhile: its saves go there, none into the first.
  const fs::path two = open_new_project("zwei");
  EXPECT_EQ(ok("save_script", R"({"name":"zwei","content":"1"})"), R"("zwei.rhai")");
  ok("save_anchor", anchor_args("b"));
  EXPECT_TRUE(fs::exists(two / "scripts" / "zwei.rhai"));
  EXPECT_FALSE(fs::exists(one / "scripts" / "zwei.rhai"));
  EXPECT_NE(anchors_of(two).find("name = \"b\""), std::string::npos) << anchors_of(two);
  EXPECT_EQ(anchors_of(two).find("name = \"a\""), std::string::npos) << anchors_of(two);
  EXPECT_EQ(anchors_of(one).find("name = \"b\""), std::string::npos) << anchors_of(one);
  ok("open_project", nlohmann::json{{"path", one.native()}}.dump());
  ok("reinit_runtime");
  EXPECT_EQ(nlohmann::json::parse(ok("list_anchors")).size(), 1u);
  EXPECT_EQ(desk_->asked(), 1) << "one dialog for all the builds";

  desk_->answer(true);
  ASSERT_TRUE(wait_for_input());
  EXPECT_EQ(status(), nlohmann::json::parse(R"({"ready":true,"anchor_count":1})"));
  rt = state().runtime.get();
  ASSERT_TRUE(rt->input()->click(qv_runtime::MouseButton::Left));
  EXPECT_EQ(desk_->input->clicks.load(), 1);
  EXPECT_EQ(logs.sink().find("eingabe-backend: RemoteDesktop-Portal (Wayland, absolute Maus)").size(), 1u);
  EXPECT_EQ(desk_->asked(), 1);
}

// A refused dialog leaves the runtime with uinput; the next build asks again.
TEST_F(AskingDesktopTest, ARefusedDialogGivesUinputAndTheNextBuildAsksAgain) {
  open_new_project("p");
  ASSERT_TRUE(desk_->wait_asked(1));
  desk_->answer(false);
  ASSERT_TRUE(wait_for_input());
  EXPECT_EQ(status(), nlohmann::json::parse(R"({"ready":true,"anchor_count":0})"));
  {
    std::lock_guard lock(recorder_->mutex);
    EXPECT_EQ(recorder_->backends, std::vector<std::string>{"uinput"});
  }
  ok("reinit_runtime");
  EXPECT_TRUE(desk_->wait_asked(2));
}

// A request to the portal that throws leaves no runtime waiting for good.
TEST_F(AskingDesktopTest, AFailedRequestLeavesNoInputWaiting) {
  auto s = fake_services();
  s.start_portal = [](std::optional<std::string>,
                      std::function<void(const std::string&)>) -> do_zave::CoreResult<qv_runtime::InputHandle> {
    throw std::runtime_error("kaputt");
  };
  app_ = qv_app_lib::start_app(shell_, std::move(s));
  open_new_project("p");
  ASSERT_TRUE(wait_for_input());
  EXPECT_EQ(status().value("input_unavailable", ""), "Einrichtung der Eingabe fehlgeschlagen: kaputt");
}

}  // namespace
}  // namespace qv_app_test
