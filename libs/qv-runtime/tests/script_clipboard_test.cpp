// The clipboard layer against a real X server and xclip as the other
// program. Each test process starts an Xvfb of its own: the clipboard is
// display-wide, so tests running in parallel on one display would take it
// from each other.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "../src/clipboard.hpp"
#include "qv_log/log.hpp"
#include "support/runtime_fixture.hpp"
#include "support/sized_xvfb.hpp"
#include "korvane_wait.hpp"

namespace sa = qv_runtime::script_api;

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// xclip owning the clipboard in the foreground (-quiet), as our child, so
// that the test can end it instead of leaving it behind.
class XclipOwner {
 public:
  XclipOwner(const std::string& data, const std::string& target) {
    int in[2];
    if (::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close(in[0]);
      ::close(in[1]);
      ::execlp("xclip", "xclip", "-quiet", "-i", "-selection", "clipboard", "-t", target.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    [[maybe_unused]] auto n = ::write(in[1], data.data(), data.size());
    ::close(in[1]);
  }
  pid_t pid() const { return pid_; }
  ~XclipOwner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// An Xvfb for this process; DISPLAY points at it while it runs.
class PrivateDisplay {
 public:
  static bool ensure() {
    static PrivateDisplay display;
    return display.ok_;
  }

 private:
  PrivateDisplay() : xvfb_("64x64x24") {
    if (!xvfb_.display()) return;
    ::setenv("DISPLAY", xvfb_.display()->c_str(), 1);
    ok_ = true;
  }
  SizedXvfb xvfb_;
  bool ok_ = false;
};

void require_display_and_xclip() {
  if (std::system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "xclip not installed";
  if (!PrivateDisplay::ensure()) GTEST_SKIP() << "Xvfb not available";
}

class ScriptClipboard : public ::testing::Test {
 protected:
  void SetUp() override { require_display_and_xclip(); }
};

TEST_F(ScriptClipboard, WriteThenReadAndOtherProgramsSeeIt) {
  ASSERT_TRUE(sa::clipboard_write_text("\xC3\xA4 x"));
  EXPECT_EQ(sa::clipboard_read_text(), "\xC3\xA4 x");
  EXPECT_EQ(run("xclip -o -selection clipboard"), "\xC3\xA4 x");
  EXPECT_EQ(run("xclip -o -selection clipboard -t TARGETS").find("UTF8_STRING") != std::string::npos, true);

  // Text from another program.
  XclipOwner other("von xclip \xC3\xB6", "UTF8_STRING");
  std::string got;
  for (korvane_test::Deadline limit; !limit.passed();) {
    auto r = sa::clipboard_read_text();
    if (r && *r == "von xclip \xC3\xB6") {
      got = *r;
      break;
    }
    ::usleep(20000);
  }
  EXPECT_EQ(got, "von xclip \xC3\xB6");

  // Taking it back: written text wins again, the empty text too.
  ASSERT_TRUE(sa::clipboard_write_text(""));
  EXPECT_EQ(sa::clipboard_read_text(), "");
}

// A clear that reaches the owner while it owns the clipboard again (its
// thread ran late, after a second write took the clipboard back from another
// program) keeps the written text: another client sends that late clear.
TEST_F(ScriptClipboard, ALateClearKeepsTheTextWrittenSince) {
  ASSERT_TRUE(sa::clipboard_write_text("zuletzt geschrieben"));
  ASSERT_EQ(sa::clipboard_read_text(), "zuletzt geschrieben");

  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(xcb_connect(nullptr, nullptr), &xcb_disconnect);
  ASSERT_EQ(xcb_connection_has_error(c.get()), 0);
  const char name[] = "CLIPBOARD";
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(c.get(), xcb_intern_atom(c.get(), 0, sizeof name - 1, name), nullptr), &std::free);
  ASSERT_TRUE(atom);
  std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
      xcb_get_selection_owner_reply(c.get(), xcb_get_selection_owner(c.get(), atom->atom), nullptr), &std::free);
  ASSERT_TRUE(owner && owner->owner != XCB_NONE);

  xcb_selection_clear_event_t clear{};
  clear.response_type = XCB_SELECTION_CLEAR;
  clear.time = XCB_CURRENT_TIME;
  clear.owner = owner->owner;
  clear.selection = atom->atom;
  char event[32] = {};
  std::memcpy(event, &clear, sizeof clear);
  xcb_send_event(c.get(), 0, owner->owner, XCB_EVENT_MASK_NO_EVENT, event);
  // A round trip: the clear has reached the server before the read below.
  std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));

  // The owner handles the clear on its own thread: it has had its chance
  // once a read after it comes back, since a read is served by that thread.
  for (int i = 0; i < 3; ++i) {
    const auto text = sa::clipboard_read_text();
    EXPECT_EQ(text ? *text : "error: " + text.error(), "zuletzt geschrieben");
  }
  EXPECT_EQ(run("xclip -o -selection clipboard"), "zuletzt geschrieben");
}

// An owner that never answers holds a read for its 3 s limit; a Stop ends it at once.
TEST_F(ScriptClipboard, AStopEndsTheWaitForAnOwnerThatDoesNotAnswer) {
  XclipOwner owner("stumm", "UTF8_STRING");
  bool owns = false;
  for (int i = 0; i < 250 && !(owns = run("xclip -o -selection clipboard") == "stumm"); ++i) ::usleep(20000);
  ASSERT_TRUE(owns);
  ::kill(owner.pid(), SIGSTOP);
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = sa::clipboard_read_text(&stop);
  const auto took = std::chrono::steady_clock::now() - t0;
  stopper.join();
  std::printf("stopped clipboard read took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "clipboard read: abgebrochen (Stopp)");
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST_F(ScriptClipboard, LargeTextGoesIncrementally) {
  std::string big(700 * 1024, 'a');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = 'z';
  ASSERT_TRUE(sa::clipboard_write_text(big));
  EXPECT_EQ(sa::clipboard_read_text(), big);
  EXPECT_EQ(run("xclip -o -selection clipboard"), big);
}

TEST_F(ScriptClipboard, NonTextContentIsNotAvailable) {
  // A PNG-only owner: xclip offering image/png only.
  XclipOwner png("\x89PNG", "image/png");
  const std::string not_available =
      "clipboard read: The clipboard contents were not available in the requested format or the clipboard is empty.";
  // Until xclip has taken the clipboard a read may still get the text written
  // before, or its offered forms from the old owner and then xclip's bytes
  // (xclip answers every form with its PNG): not text either.
  std::string err;
  for (korvane_test::Deadline limit; !limit.passed() && err != not_available;) {
    auto r = sa::clipboard_read_text();
    if (!r) err = r.error();
    ::usleep(20000);
  }
  EXPECT_EQ(err, not_available);
}

class ScriptClipboardEngine : public qv_runtime::testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    require_display_and_xclip();
  }
};

TEST_F(ScriptClipboardEngine, WriteAndReadThroughAScript) {
  auto rt = make_runtime();
  qv_log::ScopedCapture cap;
  ASSERT_TRUE(rt.run_script("clipboard_write(\"\\u00e4 x\"); log_info(clipboard_read());"));
  std::vector<std::string> lines;
  for (const auto& r : cap.sink().records()) {
    if (r.target == "script") lines.push_back(r.message);
  }
  EXPECT_EQ(lines, std::vector<std::string>{"\xC3\xA4 x"});
  EXPECT_EQ(run("xclip -o -selection clipboard"), "\xC3\xA4 x");
}

TEST(ScriptClipboardNoDisplay, InitFailsWithoutDisplay) {
  const char* d = std::getenv("DISPLAY");
  const std::string saved = d ? d : "";
  ::unsetenv("DISPLAY");
  auto r = sa::clipboard_read_text();
  auto w = sa::clipboard_write_text("x");
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "clipboard init: The selected clipboard is not supported with the current system configuration.");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(),
            "clipboard init: The selected clipboard is not supported with the current system configuration.");
}

}  // namespace
