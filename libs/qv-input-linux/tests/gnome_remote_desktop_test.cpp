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

#include "probe_window.hpp"
#include "remote_desktop_dialog.hpp"
#include "qv_input_linux/portal.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using korvane_desktop::click_away;
using korvane_desktop::share_button;
using korvane_desktop::share_button_visible;
using korvane_desktop::wait_screen;
using qv_input_test::PointerProbe;

TEST(GnomeRemoteDesktop, PointerOnlyWithRemoteInteractionGrantedAndMovedThroughThePortal) {
  if (!std::getenv("KORVANE_GNOME_DESKTOP"))
    GTEST_SKIP() << "no GNOME test desktop (run in tests/desktop/with-gnome-desktop)";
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
  const std::string second_path = qv_portal::request_path(g_dbus_connection_get_unique_name(*bus),
                                                          "qv_ss_" + std::to_string(getpid()) + "_1");
  auto sub = qv_portal::subscribe(ctx, *bus, qv_portal::kPortalBusName, second_path.c_str(),
                                  qv_portal::kRequestInterface, "Response",
                                  [&](const qv_portal::Variant&) { second_attempt = true; });
  ASSERT_TRUE(sub.has_value()) << sub.error().message;

  cv::Mat dialog;
  ASSERT_TRUE(wait_screen([&](const cv::Mat& m) { return share_button_visible(dialog = m); },
                          korvane_test::hang_limit()))
      << "first RemoteDesktop dialog did not appear";
  pointer.move(640, 690);
  for (korvane_test::Deadline limit; !second_attempt && !limit.passed();) {
    // The dialog finished appearing before it is clicked; a click it did not
    // take is repeated.
    auto shown = korvane_desktop::wait_screen_settled(share_button_visible, korvane_test::hang_limit());
    if (!shown) break;
    if (auto share = share_button(*shown)) click_away(pointer, share->x, share->y);
    ctx.wait([&] { return second_attempt; }, qv_portal::deadline_in(korvane_test::hang_limit(10s)));
  }
  ASSERT_TRUE(second_attempt) << "no second attempt after a session without pointer";
  ASSERT_TRUE(wait_screen([&](const cv::Mat& m) { return share_button_visible(dialog = m); },
                          korvane_test::hang_limit()))
      << "second RemoteDesktop dialog did not appear";
  ASSERT_EQ(backend.wait_for(0s), std::future_status::timeout) << "setup must not succeed without a pointer device";

  // Second dialog: switch remote interaction on, then share.
  ASSERT_TRUE(korvane_desktop::grant_remote_interaction(pointer)) << "second dialog not answered";
  ASSERT_EQ(backend.wait_for(korvane_test::hang_limit()), std::future_status::ready);
  auto b = backend.get();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ((*b)->calibration(), (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
  const std::string next = qv_input_linux::portal::next_select_sources_token();
  EXPECT_EQ(next.substr(next.rfind('_')), "_2") << "exactly two attempts: the pointer-less one was refused";

  // A real client on the desktop sees the pointer where the backend puts it.
  PointerProbe probe;
  ASSERT_TRUE(probe.wait_for("mapped", korvane_test::hang_limit())) << "pointer probe window did not appear";
  // A window just mapped may not get the first motion yet (the shell still
  // makes it full screen): moved off and back until it sees one.
  bool seen = false;
  for (korvane_test::Deadline limit; !seen && !limit.passed();) {
    ASSERT_TRUE((*b)->move_to(90, 190));
    ASSERT_TRUE((*b)->move_to(100, 200));
    seen = probe.wait_for("motion 100 200", korvane_test::hang_limit(2s));
  }
  EXPECT_TRUE(seen) << "the probe saw: " << probe.last_lines();
  ASSERT_TRUE((*b)->move_to(1000, 600));
  EXPECT_TRUE(probe.wait_for("motion 1000 600", korvane_test::hang_limit()));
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
  for (korvane_test::Deadline limit; !typed && !limit.passed();) {
    ASSERT_TRUE((*b)->click(qv_runtime::MouseButton::Left));
    probe.wait_for("focus", korvane_test::hang_limit(5s));
    ASSERT_TRUE((*b)->type_text("a"));
    typed = probe.wait_for("key 30", korvane_test::hang_limit(2s));
  }
  EXPECT_TRUE(typed) << ((*b)->has_uinput_keyboard() ? "uinput keyboard" : "portal keys")
                     << ", the probe saw: " << probe.last_lines();
  b->reset();
}

// Runs a program and waits for its end; -1 when it had to be killed.
int run_program(std::vector<std::string> args, std::chrono::seconds limit) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(50ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each fresh program run sets up its portal session (the dialog answered
// here) and types as its very first action; a real GTK entry must hold every
// character, the German ones of the desktop's layout included.
TEST(GnomeRemoteDesktop, FirstTypingOfEachFreshRunArrivesWhole) {
  if (!std::getenv("KORVANE_GNOME_DESKTOP"))
    GTEST_SKIP() << "no GNOME test desktop (run in tests/desktop/with-gnome-desktop)";
  const char* layout = std::getenv("KORVANE_DESKTOP_XKB_LAYOUT");
  const bool german = layout && std::string(layout) == "de";
  korvane_desktop::MutterPointer pointer;
  ASSERT_TRUE(pointer.ok()) << pointer.error();
  PointerProbe entry("entry_probe.py", "300");
  ASSERT_TRUE(entry.wait_for("mapped", korvane_test::hang_limit())) << "entry window did not appear";
  // A window that opens first puts the shell into its overview; the dialogs
  // are found outside it.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(std::system("gdbus call --session -d org.gnome.Shell -o /org/gnome/Shell -m "
                        "org.freedesktop.DBus.Properties.Set org.gnome.Shell OverviewActive '<false>' >/dev/null"),
            0);
  const std::string text = german ? "Grüße äöüß @€ Test 123" : "Hallo Welt 123";
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::size_t mark = entry.lines().size();
    auto typed = std::async(std::launch::async, [&] { return run_program({KORVANE_TYPE_FIRST, text}, 120s); });
    ASSERT_TRUE(korvane_desktop::grant_remote_interaction(pointer)) << "RemoteDesktop dialog not answered";
    ASSERT_EQ(typed.get(), 0) << "the fresh run did not type";
    ASSERT_TRUE(entry.wait_for_after("text " + text, mark, korvane_test::hang_limit()))
        << "the entry saw: " << entry.last_lines();
    // Nothing else arrived after the text either.
    std::this_thread::sleep_for(300ms);
    std::string last;
    const auto lines = entry.lines();
    for (std::size_t i = mark; i < lines.size(); ++i) {
      if (lines[i].rfind("text ", 0) == 0) last = lines[i].substr(5);
    }
    EXPECT_EQ(last, text);
    entry.signal(SIGUSR1);
    ASSERT_TRUE(entry.wait_for_after("text ", lines.size(), korvane_test::hang_limit())) << "entry not emptied";
  }
}

}  // namespace
