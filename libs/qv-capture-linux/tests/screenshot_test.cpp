#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "fake_screen_portal.hpp"
#include "private_bus.hpp"
#include "qv_capture_linux/portal_screenshot.hpp"
#include "korvane_wait.hpp"
#include "oversized_png.hpp"
#include "qv_log/log.hpp"

using namespace capture_test;
using qv_capture_linux::PortalScreenshotCapture;
namespace fs = std::filesystem;

// Fakes only: a bus that activates nothing (a real portal may be installed).
static auto* const bus_env = ::testing::AddGlobalTestEnvironment(new qv_portal::testing::PrivateBusEnvironment);

namespace {

// A temporary directory removed with the object.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/korvane-shot-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// The expected RGBA value of the test pattern at (x, y).
cv::Vec4b pattern_rgba(int x, int y) {
  return cv::Vec4b(static_cast<uchar>(x % 251), static_cast<uchar>(y % 241), static_cast<uchar>((x + 3 * y) % 256),
                   255);
}

// Writes the pattern as an image file (OpenCV writes BGR(A)).
void write_pattern(const fs::path& file, int w, int h, const std::string& ext = ".png") {
  cv::Mat bgra(h, w, CV_8UC4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      auto p = pattern_rgba(x, y);
      bgra.at<cv::Vec4b>(y, x) = cv::Vec4b(p[2], p[1], p[0], p[3]);
    }
  }
  std::vector<uchar> bytes;
  ASSERT_TRUE(cv::imencode(ext, bgra, bytes));
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

std::string uri_for(const fs::path& p) { return "file://" + p.string(); }

class ScreenshotTest : public ScreenPortalFixture {
 protected:
  // Every Screenshot call gets a fresh copy of `source` at `target` and a
  // Response naming it.
  void answer_with_file(const fs::path& source, const fs::path& target) {
    on_call([source, target](Invocation& inv) {
      if (inv.method() != "Screenshot") return;
      fs::copy_file(source, target, fs::copy_options::overwrite_existing);
      const std::string path = inv.request_path_for(token_of(inv));
      inv.reply(g_variant_new("(o)", path.c_str()));
      inv.emit_response(path, 0, vardict_uri(uri_for(target)));
    });
  }
  void answer_with_code(std::uint32_t code, GVariant* results = nullptr) {
    on_call([this, code, results](Invocation& inv) {
      if (inv.method() != "Screenshot") return;
      const std::string path = inv.request_path_for(token_of(inv));
      inv.reply(g_variant_new("(o)", path.c_str()));
      inv.emit_response(path, code, results ? g_variant_ref(results) : nullptr);
    });
  }
  TempDir dir_;
};

}  // namespace

TEST(UriToPath, Table) {
  struct Case {
    std::string uri;
    std::string path_or_error;  // an error starts with "screen capture failed: "
  };
  const std::vector<Case> cases = {
      {"file:///tmp/Screenshot.png", "/tmp/Screenshot.png"},
      {"file:///tmp/Bildschirmfoto%20vom%202024.png", "/tmp/Bildschirmfoto vom 2024.png"},
      {"file://localhost/tmp/a.png", "/tmp/a.png"},
      {"file://LOCALHOST/tmp/a.png", "/tmp/a.png"},
      {"file:/tmp/a.png", "/tmp/a.png"},
      {"file:///tmp/%C3%A4rger.png", "/tmp/\xC3\xA4rger.png"},
      {"file:///tmp/%FF.png", "/tmp/\xFF.png"},
      {"file:///tmp/a%2Fb.png", "/tmp/a/b.png"},
      {"file:///tmp/../home/./x.png", "/home/x.png"},
      {"file:///tmp/a.png?x=1#frag", "/tmp/a.png"},
      {"  file:///tmp/a.png\n", "/tmp/a.png"},
      // The scheme is not examined; the host and path are.
      {"http://localhost/shot.png", "/shot.png"},
      {"x-shot:/var/a.png", "/var/a.png"},
      {"file://otherhost/tmp/a.png", "screen capture failed: portal returned non-file URI: file://otherhost/tmp/a.png"},
      {"https://example.com/a.png", "screen capture failed: portal returned non-file URI: https://example.com/a.png"},
      {"mailto:someone@example.com", "screen capture failed: portal returned non-file URI: mailto:someone@example.com"},
      {"/tmp/a.png", "screen capture failed: portal returned invalid URI /tmp/a.png: relative URL without a base"},
      {"", "screen capture failed: portal returned invalid URI : relative URL without a base"},
      {"http://a b/x.png",
       "screen capture failed: portal returned invalid URI http://a b/x.png: invalid domain character"},
      {"http://localhost:99999/x.png",
       "screen capture failed: portal returned invalid URI http://localhost:99999/x.png: invalid port number"},
      {"http:///x.png", "screen capture failed: portal returned non-file URI: http:///x.png"},
      {"http://user@/x.png", "screen capture failed: portal returned invalid URI http://user@/x.png: empty host"},
      {"file:///tmp/x.png%00.jpg",
       "screen capture failed: portal returned invalid URI file:///tmp/x.png%00.jpg: path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = qv_capture_linux::uri_to_path(c.uri);
    if (c.path_or_error.rfind("screen capture failed: ", 0) == 0) {
      ASSERT_FALSE(r) << c.uri << " gave " << *r;
      EXPECT_EQ(r.error().kind(), do_zave::CoreError::Kind::Capture);
      EXPECT_EQ(r.error().message(), c.path_or_error);
    } else {
      ASSERT_TRUE(r) << c.uri << ": " << r.error().message();
      EXPECT_EQ(*r, c.path_or_error) << c.uri;
    }
  }
}

TEST(ClipRegion, Table) {
  struct Case {
    do_zave::Rect region;
    do_zave::Rect expected;
  };
  const std::vector<Case> cases = {
      {{{100, 200}, {300, 400}}, {{100, 200}, {300, 400}}},   {{{-10, -20}, {100, 100}}, {{0, 0}, {100, 100}}},
      {{{1900, 1000}, {100, 100}}, {{1900, 1000}, {20, 80}}}, {{{2000, 50}, {10, 10}}, {{1920, 50}, {0, 10}}},
      {{{0, 5000}, {10, 10}}, {{0, 1080}, {10, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv_capture_linux::clip_region(c.region, 1920, 1080), c.expected)
        << c.region.origin.x << "," << c.region.origin.y;
  }
}

TEST(PortalScreenshotCapture, NewInstanceListsTheFallbackScreen) {
  PortalScreenshotCapture cap;
  auto screens = cap.list_screens();
  ASSERT_TRUE(screens);
  ASSERT_EQ(screens->size(), 1u);
  EXPECT_EQ((*screens)[0], (qv_runtime::ScreenInfo{"default", 0, 0, 1920, 1080, 0, 96.0f, true}));
}

TEST_F(ScreenshotTest, RequestCarriesTheExactOptionsAndAFreshToken) {
  serve();
  write_pattern(dir_.path / "src.png", 64, 32);
  answer_with_file(dir_.path / "src.png", dir_.path / "Screenshot.png");
  PortalScreenshotCapture cap;
  auto frame = cap.capture_screen(0);
  ASSERT_TRUE(frame) << frame.error().message();
  auto frame2 = cap.capture_screen(0);
  ASSERT_TRUE(frame2) << frame2.error().message();

  auto calls = fake_->calls_of("Screenshot");
  ASSERT_EQ(calls.size(), 2u);
  const std::regex shape("^[a-z]+_[A-Za-z0-9]{10}$");
  std::vector<std::string> tokens;
  for (const auto& c : calls) {
    EXPECT_EQ(c.params.type_string(), "(sa{sv})");
    EXPECT_EQ(c.params.child(0).as_string(), "");
    auto opts = c.params.child(1);
    EXPECT_EQ(opts.keys(), (std::vector<std::string>{"handle_token", "modal", "interactive"}));
    EXPECT_EQ(opts.lookup("modal").as_bool(), true);
    EXPECT_EQ(opts.lookup("interactive").as_bool(), false);
    const std::string token = opts.lookup("handle_token").as_string().value_or("");
    EXPECT_TRUE(std::regex_match(token, shape)) << token;
    tokens.push_back(token);
  }
  EXPECT_NE(tokens[0], tokens[1]);
  // The version was read explicitly before the first call.
  auto all = fake_->calls();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].method, "Get");
  EXPECT_EQ(all[0].params.print(), "('org.freedesktop.portal.Screenshot', 'version')");
}

TEST_F(ScreenshotTest, FrameHoldsTheFilePixelsAndTheFileIsRemoved) {
  serve();
  write_pattern(dir_.path / "src.png", 200, 120);
  const fs::path saved = dir_.path / "Bildschirmfoto vom 2024.png";
  answer_with_file(dir_.path / "src.png", saved);
  qv_log::ScopedCapture logs("debug");
  PortalScreenshotCapture cap;
  const auto before = std::chrono::system_clock::now();
  auto frame = cap.capture_screen(0);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->image.width, 200u);
  EXPECT_EQ(frame->image.height, 120u);
  EXPECT_EQ(frame->size, (do_zave::Size{200, 120}));
  EXPECT_EQ(frame->screen_id, 0u);
  EXPECT_EQ(frame->dpi, 96.0f);
  EXPECT_GE(frame->captured_at, before);
  for (auto [x, y] : {std::pair{0, 0}, {199, 0}, {57, 101}, {199, 119}}) {
    auto p = pattern_rgba(x, y);
    const std::uint8_t* px = frame->image.pixel(x, y);
    EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{p[0], p[1], p[2], p[3]})) << x << "," << y;
  }
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_EQ(logs.sink().find("requesting screenshot via xdg-desktop-portal", "qv_capture_linux").size(), 1u);
  auto deleted = logs.sink().find("portal-screenshot temp-datei gelöscht", "qv_capture_linux");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].fields.at(0).value, qv_log::debug_quote(saved.string()));

  auto screens = cap.list_screens();
  EXPECT_EQ((*screens)[0].width, 200u);
  EXPECT_EQ((*screens)[0].height, 120u);
  EXPECT_EQ(PortalScreenshotCapture().list_screens()->at(0).width, 1920u);
}

TEST_F(ScreenshotTest, ResponseBeforeTheMethodReplyIsNotLost) {
  serve();
  write_pattern(dir_.path / "src.png", 8, 8);
  const fs::path target = dir_.path / "early.png";
  const fs::path source = dir_.path / "src.png";
  on_call([&](Invocation& inv) {
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    const std::string path = inv.request_path_for(token_of(inv));
    inv.emit_response(path, 0, vardict_uri(uri_for(target)));
    inv.reply(g_variant_new("(o)", path.c_str()));
  });
  PortalScreenshotCapture cap;
  auto frame = cap.capture_screen(0);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->image.width, 8u);
}

// A portal that saves every screenshot under one fixed name (as
// xdg-desktop-portal-wlr does): concurrent captures all get their frame, and
// no request is sent while the previous answer is still unread.
TEST_F(ScreenshotTest, ConcurrentCapturesOfAFixedFileNameAllSucceed) {
  serve();
  write_pattern(dir_.path / "src.png", 640, 360);
  const fs::path source = dir_.path / "src.png";
  const fs::path fixed = dir_.path / "out.png";
  std::atomic<int> overlapping{0};
  on_call([&](Invocation& inv) {
    if (inv.method() != "Screenshot") return;
    if (fs::exists(fixed)) overlapping++;
    fs::copy_file(source, fixed, fs::copy_options::overwrite_existing);
    const std::string path = inv.request_path_for(token_of(inv));
    inv.reply(g_variant_new("(o)", path.c_str()));
    inv.emit_response(path, 0, vardict_uri(uri_for(fixed)));
  });
  PortalScreenshotCapture shared;
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Two share the runtime's backend, two have their own (the probe's).
      PortalScreenshotCapture own;
      auto frame = (i % 2 == 0 ? shared : own).capture_screen(0);
      if (!frame) errors[i] = frame.error().message();
      else if (frame->image.width != 640) errors[i] = "wrong width";
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(errors[i], "") << i;
  EXPECT_EQ(overlapping.load(), 0);
  EXPECT_FALSE(fs::exists(fixed));
}

TEST_F(ScreenshotTest, ResponseCodesAndBadResults) {
  serve();
  struct Case {
    std::uint32_t code;
    GVariant* results;
    std::string expected;  // exact, or a prefix ending in ": "
    bool prefix;
  };
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "uri", g_variant_new_uint32(5));
  GVariant* uri_not_text = g_variant_ref_sink(g_variant_builder_end(&b));
  GVariant* empty = g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  const std::vector<Case> cases = {
      {1, empty, "screen capture failed: portal returned error response: Portal request didn't succeed: Cancelled",
       false},
      {2, empty, "screen capture failed: portal returned error response: Portal request didn't succeed: Other", false},
      {3, empty, "screen capture failed: portal request failed (is xdg-desktop-portal running?): ", true},
      {0, empty, "screen capture failed: portal request failed (is xdg-desktop-portal running?): ", true},
      {0, uri_not_text, "screen capture failed: portal request failed (is xdg-desktop-portal running?): ", true},
  };
  PortalScreenshotCapture cap;
  for (const auto& c : cases) {
    answer_with_code(c.code, c.results);
    auto r = cap.capture_screen(0);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().kind(), do_zave::CoreError::Kind::Capture);
    if (c.prefix) {
      EXPECT_EQ(r.error().message().rfind(c.expected, 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.expected);
    }
  }
  EXPECT_EQ(cap.list_screens()->at(0).width, 1920u);
  g_variant_unref(uri_not_text);
  g_variant_unref(empty);
}

TEST_F(ScreenshotTest, FailedCallAndMissingInterfaceFailAtOnce) {
  serve(kScreenshotOnlyXml);
  on_call([](Invocation& inv) { inv.fail("org.freedesktop.portal.Error.NotAllowed", "Screenshot not allowed"); });
  PortalScreenshotCapture cap;
  auto r = cap.capture_screen(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "screen capture failed: portal request failed (is xdg-desktop-portal running?): "
            "org.freedesktop.portal.Error.NotAllowed: Screenshot not allowed");
}

TEST_F(ScreenshotTest, MissingPortalFailsAtOnce) {
  // Nobody owns the portal name.
  PortalScreenshotCapture cap;
  const auto start = std::chrono::steady_clock::now();
  auto r = cap.capture_screen(0);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(r.error().message().rfind("screen capture failed: portal request failed (is xdg-desktop-portal running?): "
                                      "org.freedesktop.DBus.Error.ServiceUnknown",
                                      0),
            0u)
      << r.error().message();
}

TEST_F(ScreenshotTest, PortalWithoutTheScreenshotInterfaceFails) {
  serve(R"(<node><interface name="org.freedesktop.portal.Settings">
             <property name="version" type="u" access="read"/></interface></node>)");
  PortalScreenshotCapture cap;
  auto r = cap.capture_screen(0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("No such interface"), std::string::npos) << r.error().message();
  EXPECT_TRUE(fake_->calls_of("Screenshot").empty());
}

TEST_F(ScreenshotTest, SilentPortalHitsTheFourSecondLimitAndKeepsTheSize) {
  serve();
  write_pattern(dir_.path / "src.png", 2560, 1440);
  answer_with_file(dir_.path / "src.png", dir_.path / "big.png");
  PortalScreenshotCapture cap;
  ASSERT_TRUE(cap.capture_screen(0));
  on_call([](Invocation& inv) { inv.reply(g_variant_new("(o)", inv.request_path_for(token_of(inv)).c_str())); });
  const auto start = std::chrono::steady_clock::now();
  auto r = cap.capture_screen(0);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "screen capture failed: Screenshot-Portal hat nicht innerhalb von 4 s geantwortet — Bildschirmaufnahme "
            "über das Portal auf diesem System nicht verfügbar");
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(8));
  auto screens = cap.list_screens();
  EXPECT_EQ((*screens)[0].width, 2560u);
  EXPECT_EQ((*screens)[0].height, 1440u);
}

// Four captures at once against a portal that never answers: each fails
// within its own limit, not one after the other's (16 s for the last).
TEST_F(ScreenshotTest, ConcurrentCapturesOfASilentPortalEachFailWithinTheirLimit) {
  serve();
  on_call([](Invocation& inv) { inv.reply(g_variant_new("(o)", inv.request_path_for(token_of(inv)).c_str())); });
  PortalScreenshotCapture shared;
  std::vector<std::string> errors(4);
  std::vector<std::chrono::steady_clock::duration> took(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      auto frame = shared.capture_screen(0);
      took[i] = std::chrono::steady_clock::now() - start;
      errors[i] = frame ? "captured" : frame.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(errors[i],
              "screen capture failed: Screenshot-Portal hat nicht innerhalb von 4 s geantwortet — "
              "Bildschirmaufnahme über das Portal auf diesem System nicht verfügbar")
        << i;
    EXPECT_LT(took[i], std::chrono::seconds(8)) << i;
  }
  // One request for those that came before it was sent, at most one for the rest.
  EXPECT_LE(fake_->calls_of("Screenshot").size(), 2u);
}

// A portal slower than a capture's patience for a request of its own: the
// captures that arrive while its one request is out do not each send their
// own after it (running out of time behind it), nor take its picture, which
// was asked for before they called: they share the next request, sent once
// the first is answered.
TEST_F(ScreenshotTest, CapturesArrivingWhileARequestIsOutShareTheNext) {
  serve();
  write_pattern(dir_.path / "first.png", 320, 200);
  write_pattern(dir_.path / "second.png", 160, 100);
  const fs::path shot = dir_.path / "shot.png";
  std::mutex mutex;
  std::string sender, request;
  // The first request is held for the test to answer; the next is answered at once.
  on_call([&](Invocation& inv) {
    if (inv.method() != "Screenshot") return;
    const std::string path = inv.request_path_for(token_of(inv));
    inv.reply(g_variant_new("(o)", path.c_str()));
    std::lock_guard lock(mutex);
    if (request.empty()) {
      sender = inv.call().sender;
      request = path;
      return;
    }
    fs::copy_file(dir_.path / "second.png", shot, fs::copy_options::overwrite_existing);
    inv.emit_response(path, 0, vardict_uri(uri_for(shot)));
  });
  qv_log::ScopedCapture logs("debug");
  PortalScreenshotCapture shared;
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  auto capture = [&](int i) {
    threads.emplace_back([&, i] {
      PortalScreenshotCapture own;
      auto frame = (i % 2 == 1 ? shared : own).capture_screen(0);
      results[i] = frame ? fmt::format("{}x{}", frame->image.width, frame->image.height) : frame.error().message();
    });
  };
  auto waiting = [&] {
    std::size_t n = 0;
    for (const auto& r : logs.sink().records()) n += r.message.find("waiting") != std::string::npos;
    return n;
  };
  capture(0);
  const bool first_out = korvane_test::eventually([&] { return fake_->calls_of("Screenshot").size() == 1; });
  for (int i = 1; first_out && i < 4; ++i) capture(i);
  const bool joined = first_out && korvane_test::eventually([&] { return waiting() == 3; });
  // Nothing more is sent while the first request is out.
  EXPECT_EQ(fake_->calls_of("Screenshot").size(), 1u);
  if (first_out) {
    fs::copy_file(dir_.path / "first.png", shot);
    fake_->run_on_thread([&] {
      g_dbus_connection_emit_signal(fake_->connection(), sender.c_str(), request.c_str(),
                                    "org.freedesktop.portal.Request", "Response",
                                    g_variant_new("(u@a{sv})", 0u, vardict_uri(uri_for(shot))), nullptr);
      g_dbus_connection_flush_sync(fake_->connection(), nullptr, nullptr);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(joined) << "the later captures did not wait for the request that was out";
  EXPECT_EQ(results, (std::vector<std::string>{"320x200", "160x100", "160x100", "160x100"}));
  EXPECT_EQ(fake_->calls_of("Screenshot").size(), 2u);
  EXPECT_FALSE(fs::exists(shot));
  EXPECT_EQ((*shared.list_screens())[0].width, 160u);
}

TEST_F(ScreenshotTest, FilesThatCannotBeDecodedStayOnDisk) {
  serve();
  write_pattern(dir_.path / "src.png", 16, 16);
  struct Case {
    std::string name;
    std::string error;
  };
  // Decoding follows the extension, not the content.
  const std::vector<Case> cases = {
      {"Screenshot", "The image format could not be determined"},
      {"Screenshot.xyz", "The file extension .xyz was not recognized as an image format"},
      {"Screenshot.jpg", "Format error decoding Jpeg: the data is not a Jpeg image"},
  };
  PortalScreenshotCapture cap;
  for (const auto& c : cases) {
    const fs::path target = dir_.path / c.name;
    answer_with_file(dir_.path / "src.png", target);
    auto r = cap.capture_screen(0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(),
              "screen capture failed: failed to read portal screenshot at " + target.string() + ": " + c.error);
    EXPECT_TRUE(fs::exists(target)) << c.name;
  }
  // A file small on disk that claims more pixels than a screen has is
  // refused from its header, before anything is decoded.
  korvane_test::write_oversized_png(dir_.path / "huge.png");
  answer_with_file(dir_.path / "huge.png", dir_.path / "Screenshot-huge.png");
  auto huge = cap.capture_screen(0);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "screen capture failed: failed to read portal screenshot at " +
                                        (dir_.path / "Screenshot-huge.png").string() + ": " +
                                        korvane_test::oversized_refusal());
  EXPECT_TRUE(fs::exists(dir_.path / "Screenshot-huge.png"));
  // A file that is not there: the system's text.
  on_call([&](Invocation& inv) {
    const std::string path = inv.request_path_for(token_of(inv));
    inv.reply(g_variant_new("(o)", path.c_str()));
    inv.emit_response(path, 0, vardict_uri(uri_for(dir_.path / "gone.png")));
  });
  auto r = cap.capture_screen(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "screen capture failed: failed to read portal screenshot at " +
                                     (dir_.path / "gone.png").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(cap.list_screens()->at(0).width, 1920u);
}

TEST_F(ScreenshotTest, OtherFormatsDecodeByTheirExtension) {
  serve();
  write_pattern(dir_.path / "src.bmp", 10, 6, ".bmp");
  answer_with_file(dir_.path / "src.bmp", dir_.path / "shot.BMP");
  PortalScreenshotCapture cap;
  auto frame = cap.capture_screen(0);
  ASSERT_TRUE(frame) << frame.error().message();
  // BMP keeps no alpha: opaque RGBA.
  auto p = pattern_rgba(9, 5);
  const std::uint8_t* px = frame->image.pixel(9, 5);
  EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{p[0], p[1], p[2], 255}));
}

TEST_F(ScreenshotTest, OnlyScreenZeroIsAccepted) {
  serve();
  PortalScreenshotCapture cap;
  qv_log::ScopedCapture logs("trace");
  auto r = cap.capture_screen(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), do_zave::CoreError::Kind::Other);
  EXPECT_EQ(r.error().message(), "other: only screen_id 0 supported in Phase 1");
  auto r2 = cap.capture_region(1, do_zave::Rect{{0, 0}, {10, 10}});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "other: only screen_id 0 supported in Phase 1");
  EXPECT_TRUE(fake_->calls().empty());
  EXPECT_TRUE(logs.sink().records().empty());
}

TEST_F(ScreenshotTest, CaptureRegionClipsAgainstTheScreenshot) {
  serve();
  write_pattern(dir_.path / "src.png", 1920, 1080);
  answer_with_file(dir_.path / "src.png", dir_.path / "full.png");
  struct Case {
    do_zave::Rect region;
    std::int32_t x, y;
    std::uint32_t w, h;
  };
  const std::vector<Case> cases = {
      {{{100, 200}, {300, 400}}, 100, 200, 300, 400},
      {{{-10, -20}, {100, 100}}, 0, 0, 100, 100},
      {{{1900, 1000}, {100, 100}}, 1900, 1000, 20, 80},
      {{{2000, 50}, {10, 10}}, 1920, 50, 0, 10},
  };
  PortalScreenshotCapture cap;
  for (const auto& c : cases) {
    auto f = cap.capture_region(0, c.region);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->image.width, c.w);
    ASSERT_EQ(f->image.height, c.h);
    EXPECT_EQ(f->size, (do_zave::Size{c.w, c.h}));
    EXPECT_EQ(f->screen_id, 0u);
    EXPECT_EQ(f->dpi, 96.0f);
    for (std::uint32_t yy = 0; yy < c.h; yy += 37) {
      for (std::uint32_t xx = 0; xx < c.w; xx += 29) {
        auto p = pattern_rgba(c.x + static_cast<int>(xx), c.y + static_cast<int>(yy));
        const std::uint8_t* px = f->image.pixel(xx, yy);
        ASSERT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{p[0], p[1], p[2], p[3]}));
      }
    }
  }
}
