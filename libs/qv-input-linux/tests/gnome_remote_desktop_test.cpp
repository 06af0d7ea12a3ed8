// The portal backend on the real headless GNOME desktop (tests/desktop/
// with-gnome-desktop): the RemoteDesktop dialog is answered through mutter's
// own remote-desktop pointer, and the pointer the portal moves is found in
// screenshots. The machine has no uinput, so the keys go through the portal
// session as well, and a real client sees them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "mutter_remote.hpp"
#include "qv_input_linux/portal.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A screenshot through the Screenshot portal (permission seeded by the desktop script).
cv::Mat screenshot() {
  qv_portal::CallContext ctx;
  auto proxy = qv_portal::Proxy::create(ctx, qv_portal::kPortalBusName, qv_portal::kPortalObjectPath,
                                        "org.freedesktop.portal.Screenshot", qv_portal::deadline_in(5s));
  if (!proxy) return {};
  const std::string token = qv_portal::new_handle_token();
  qv_portal::Vardict opts;
  opts.add_string("handle_token", token).add_bool("modal", true).add_bool("interactive", false);
  auto r = qv_portal::request(ctx, *proxy, "Screenshot", g_variant_new("(s@a{sv})", "", opts.end()), token,
                              qv_portal::deadline_in(5s));
  if (!r || r->code != 0) return {};
  auto uri = r->results.lookup("uri").as_string();
  if (!uri) return {};
  gchar* path = g_filename_from_uri(uri->c_str(), nullptr, nullptr);
  if (!path) return {};
  cv::Mat img = cv::imread(path, cv::IMREAD_COLOR);
  unlink(path);
  g_free(path);
  return img;
}

// The blue "Share" button of the RemoteDesktop dialog: the centre of its
// pixels, wherever the shell placed the dialog (overview or not).
std::optional<cv::Point> share_button(const cv::Mat& img) {
  if (img.empty()) return std::nullopt;
  long sx = 0, sy = 0, n = 0;
  for (int y = 0; y < img.rows / 2; ++y) {
    for (int x = img.cols / 2; x < img.cols; ++x) {
      auto px = img.at<cv::Vec3b>(y, x);  // BGR
      if (px[0] > 200 && std::abs(px[1] - 132) < 30 && std::abs(px[2] - 53) < 30) sx += x, sy += y, ++n;
    }
  }
  if (n < 800) return std::nullopt;
  return cv::Point(static_cast<int>(sx / n), static_cast<int>(sy / n));
}

bool share_button_visible(const cv::Mat& img) { return share_button(img).has_value(); }

// The "Allow remote interaction" switch: in the last row of the dialog, below
// the Share button; found from the dialog's lower edge.
std::optional<cv::Point> interaction_switch(const cv::Mat& img) {
  auto share = share_button(img);
  if (!share) return std::nullopt;
  const int x = share->x + 25;  // between the rows and the dialog edge: no text
  int y = share->y + 40;
  auto light = [&](int yy) {
    auto px = img.at<cv::Vec3b>(yy, x);
    return px[0] > 200 && px[1] > 200 && px[2] > 200;
  };
  if (!light(y)) return std::nullopt;
  while (y + 1 < img.rows && light(y + 1)) ++y;
  return cv::Point(share->x - 22, y - 75);
}

template <typename Pred>
bool wait_screen(Pred pred, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  cv::Mat last;
  while (Clock::now() < end) {
    last = screenshot();
    if (pred(last)) return true;
    std::this_thread::sleep_for(200ms);
  }
  // Left for a look at what the desktop showed instead.
  if (const char* dir = std::getenv("KORVANE_DESKTOP_WORKDIR"); dir && !last.empty()) {
    cv::imwrite(std::string(dir) + "/remote-desktop-last.png", last);
  }
  return false;
}

// Clicks and then moves the pointer off the dialog, so no hover changes its look.
bool click_away(korvane_desktop::MutterPointer& pointer, double x, double y) {
  bool ok = pointer.click(x, y);
  pointer.move(640, 690);
  return ok;
}

// The pointer probe: a fullscreen GTK window on the desktop printing
// "motion X Y" for every pointer motion it receives.
class PointerProbe {
 public:
  PointerProbe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string script = std::string(KORVANE_INPUT_TESTS_DIR) + "/pointer_probe.py";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), "120", nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string line;
      char c;
      while (::read(fd, &c, 1) == 1) {
        if (c != '\n') {
          line.push_back(c);
          continue;
        }
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        line.clear();
        cv_.notify_all();
      }
      ::close(fd);
    });
  }
  ~PointerProbe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  bool wait_for(const std::string& wanted, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l == wanted) return true;
      }
      return false;
    });
  }
  std::string last_lines() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (std::size_t i = lines_.size() > 8 ? lines_.size() - 8 : 0; i < lines_.size(); ++i) out += lines_[i] + "; ";
    return out;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST(GnomeRemoteDesktop, PointerOnlyWithRemoteInteractionGrantedAndMovedThroughThePortal) {
  if (!std::getenv("KORVANE_GNOME_DESKTOP")) GTEST_SKIP() << "no GNOME test desktop (run in tests/desktop/with-gnome-desktop)";
  korvane_desktop::MutterPointer pointer;
  ASSERT_TRUE(pointer.ok()) << pointer.error();

  // A plain detached thread: a setup stuck in a dialog must not block the test's end.
  auto done = std::make_shared<std::promise<do_zave::CoreResult<std::unique_ptr<qv_input_linux::PortalBackend>>>>();
  auto backend = done->get_future();
  std::thread([done] { done->set_value(qv_input_linux::PortalBackend::start(std::nullopt, {})); }).detach();

  // First dialog: shared without "Allow remote interaction" -> no pointer
  // device; that attempt must fail instead of handing out a dead session.
  // The second attempt shows itself by the Response to its SelectSources
  // request (token number 1), which this thread hears on the same connection.
  qv_portal::CallContext ctx;
  bool second_attempt = false;
  auto bus = qv_portal::session_bus();
  ASSERT_TRUE(bus.has_value());
  const std::string second_path =
      qv_portal::request_path(g_dbus_connection_get_unique_name(*bus), "qv_ss_" + std::to_string(getpid()) + "_1");
  auto sub = qv_portal::subscribe(ctx, *bus, qv_portal::kPortalBusName, second_path.c_str(),
                                  qv_portal::kRequestInterface, "Response",
                                  [&](const qv_portal::Variant&) { second_attempt = true; });
  ASSERT_TRUE(sub.has_value()) << sub.error().message;

  cv::Mat dialog;
  ASSERT_TRUE(wait_screen([&](const cv::Mat& m) { return share_button_visible(dialog = m); }, 30s))
      << "first RemoteDesktop dialog did not appear";
  pointer.move(640, 690);
  for (int tries = 0; tries < 5 && !second_attempt; ++tries) {
    // Let the dialog finish appearing before it is clicked; a click that
    // came too early is repeated.
    std::this_thread::sleep_for(1500ms);
    dialog = screenshot();
    if (auto share = share_button(dialog)) click_away(pointer, share->x, share->y);
    ctx.wait([&] { return second_attempt; }, qv_portal::deadline_in(5s));
  }
  ASSERT_TRUE(second_attempt) << "no second attempt after a session without pointer";
  ASSERT_TRUE(wait_screen([&](const cv::Mat& m) { return share_button_visible(dialog = m); }, 30s))
      << "second RemoteDesktop dialog did not appear";
  ASSERT_EQ(backend.wait_for(0s), std::future_status::timeout) << "setup must not succeed without a pointer device";

  // Second dialog: switch remote interaction on, then share.
  std::this_thread::sleep_for(1500ms);
  dialog = screenshot();
  auto toggle = interaction_switch(dialog);
  ASSERT_TRUE(toggle.has_value());
  auto share = *share_button(dialog);
  ASSERT_TRUE(click_away(pointer, toggle->x, toggle->y));
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(click_away(pointer, share.x, share.y));
  ASSERT_EQ(backend.wait_for(30s), std::future_status::ready);
  auto b = backend.get();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ((*b)->calibration(), (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
  const std::string next = qv_input_linux::portal::next_select_sources_token();
  EXPECT_EQ(next.substr(next.rfind('_')), "_2") << "exactly two attempts: the pointer-less one was refused";

  // A real client on the desktop sees the pointer where the backend puts it.
  PointerProbe probe;
  ASSERT_TRUE(probe.wait_for("mapped", 20s)) << "pointer probe window did not appear";
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE((*b)->move_to(100, 200));
  EXPECT_TRUE(probe.wait_for("motion 100 200", 10s));
  ASSERT_TRUE((*b)->move_to(1000, 600));
  EXPECT_TRUE(probe.wait_for("motion 1000 600", 10s));
  // Outside the stream the compositor refuses the motion; the text reaches the caller.
  auto outside = (*b)->move_to(-5, 5000);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().text().rfind("move: ", 0), 0u) << outside.error().text();
  ASSERT_TRUE((*b)->click(qv_runtime::MouseButton::Left));
  ASSERT_TRUE((*b)->scroll(0, 1));
  // Keys: through the virtual keyboard where /dev/uinput can be written,
  // through the session otherwise; either way the client gets KEY_A.
  // Keys reach the focused window; the shell hands the focus to the probe
  // after a click at its own pace, so click and type until the key arrives.
  bool typed = false;
  for (int tries = 0; tries < 5 && !typed; ++tries) {
    ASSERT_TRUE((*b)->click(qv_runtime::MouseButton::Left));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE((*b)->type_text("a"));
    typed = probe.wait_for("key 30", 2s);
  }
  EXPECT_TRUE(typed) << ((*b)->has_uinput_keyboard() ? "uinput keyboard" : "portal keys")
                     << ", the probe saw: " << probe.last_lines();
  b->reset();
}

}  // namespace
