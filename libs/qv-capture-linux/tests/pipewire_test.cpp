#include <gtest/gtest.h>
#include <cerrno>

#include "qv_capture_linux/screencast.hpp"

using namespace qv_capture_linux::screencast::pipewire_capture;

TEST(ConvertFrame, FormatsBecomeOpaqueRgba) {
  // One 2x1 frame per format; the stride adds 4 padding bytes after each row.
  const std::vector<std::uint8_t> src = {10, 20, 30, 40, 50, 60, 70, 80, 0xEE, 0xEE, 0xEE, 0xEE,
                                         11, 21, 31, 41, 51, 61, 71, 81, 0xEE, 0xEE, 0xEE, 0xEE};
  struct Case {
    PixelFormat format;
    std::vector<std::uint8_t> first_row;
  };
  const std::vector<Case> cases = {
      {PixelFormat::RGBA, {10, 20, 30, 40, 50, 60, 70, 80}},
      {PixelFormat::RGBx, {10, 20, 30, 255, 50, 60, 70, 255}},
      {PixelFormat::BGRA, {30, 20, 10, 40, 70, 60, 50, 80}},
      {PixelFormat::BGRx, {30, 20, 10, 255, 70, 60, 50, 255}},
  };
  for (const auto& c : cases) {
    auto f = convert_frame(src.data(), src.size(), 2, 2, 12, c.format);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->data.size(), 16u);
    EXPECT_EQ(std::vector<std::uint8_t>(f->data.begin(), f->data.begin() + 8), c.first_row)
        << static_cast<int>(c.format);
    EXPECT_EQ(f->data[8 + (c.format == PixelFormat::BGRA || c.format == PixelFormat::BGRx ? 2 : 0)], 11);
  }
}

// Only the connection's end is the end of the share; the "unknown resource"
// error the server sends on the core after an object went is not.
TEST(CoreError, OnlyTheConnectionsEndEndsTheShare) {
  struct Case {
    std::uint32_t id;
    int res;
    bool ends;
  };
  for (const Case& c : {Case{0, -EPIPE, true}, Case{0, -ENOENT, false}, Case{0, -EINVAL, false}, Case{3, -EPIPE, false},
                        Case{42, -ENOENT, false}}) {
    EXPECT_EQ(core_error_ends_share(c.id, c.res), c.ends) << c.id << " " << c.res;
  }
}

TEST(ConvertFrame, ShortBuffersAreRefused) {
  std::vector<std::uint8_t> src(4 * 3 * 2, 1);
  EXPECT_TRUE(convert_frame(src.data(), src.size(), 3, 2, 0, PixelFormat::RGBA));
  EXPECT_FALSE(convert_frame(src.data(), src.size() - 1, 3, 2, 0, PixelFormat::RGBA));
  // With a stride, the last row needs only its own pixels.
  std::vector<std::uint8_t> padded(16 + 12, 1);
  EXPECT_TRUE(convert_frame(padded.data(), padded.size(), 3, 2, 16, PixelFormat::RGBA));
  EXPECT_FALSE(convert_frame(padded.data(), padded.size() - 1, 3, 2, 16, PixelFormat::RGBA));
}

// ---- against a private PipeWire with a test producer ------------------------------

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "pw_producer.h"
#include "korvane_wait.hpp"
#include "qv_log/log.hpp"

namespace {

constexpr std::uint32_t kSpaRGBA = 11;
constexpr std::uint32_t kSpaBGRx = 8;

std::string pipewire_socket() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  return dir ? std::string(dir) + "/pipewire-0" : std::string();
}

int connect_pipewire() {
  const std::string path = pipewire_socket();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Polls `pred` every 5 ms until it holds or the limit for a hang passed.
template <typename Pred>
bool eventually(Pred pred) {
  for (korvane_test::Deadline limit; !limit.passed();) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

class PipewireCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pipewire_socket().empty() || access(pipewire_socket().c_str(), F_OK) != 0) {
      GTEST_SKIP() << "no private PipeWire (run inside tests/with-test-env with pipewire installed)";
    }
  }
  void TearDown() override {
    capture_.reset();
    korvane_producer_free(producer_);
  }

  void start_producer(std::uint32_t format, std::uint32_t w, std::uint32_t h, std::uint32_t stride = 0,
                      std::uint32_t offset = 0) {
    producer_ = korvane_producer_new(format, w, h, stride, offset);
    ASSERT_NE(producer_, nullptr) << "producer could not connect";
  }

  // Starts the capture thread on the producer's node, as a portal session would.
  struct StreamBox {
    std::int32_t x, y, width, height;
  };
  void start_capture(StreamBox g, bool keep_frames = true) {
    ScreencastSession session;
    MonitorStream m;
    m.node_id = korvane_producer_node_id(producer_);
    m.name = "monitor-0";
    m.stream_position = {g.x, g.y};
    m.stream_size = {g.width, g.height};
    session.monitors.push_back(m);
    session.fd = connect_pipewire();
    ASSERT_GE(session.fd, 0);
    capture_ = std::make_unique<ScreencastCapture>();
    ASSERT_TRUE(capture_->start_with_session(std::move(session), keep_frames));
  }

  bool frame_is(const std::vector<std::uint8_t>& expected) {
    auto f = capture_->frame(0);
    return f && f->data == expected;
  }

  korvane_producer* producer_ = nullptr;
  std::unique_ptr<ScreencastCapture> capture_;
};

}  // namespace

TEST_F(PipewireCaptureTest, RgbaFrameComesBackByteIdentical) {
  start_producer(kSpaRGBA, 64, 48);
  const auto pixels = random_bytes(64 * 48 * 4, 1);
  korvane_producer_set_frame(producer_, pixels.data(), pixels.size(), 0);
  korvane_producer_set_cursor(producer_, 1, 7, 10, 20);
  qv_log::ScopedCapture logs("debug");
  start_capture({0, 0, 64, 48});
  ASSERT_TRUE(eventually([&] { return frame_is(pixels); }));
  auto f = capture_->frame(0);
  EXPECT_EQ(f->width, 64u);
  EXPECT_EQ(f->height, 48u);
  ASSERT_TRUE(eventually([&] { return capture_->latest_cursor().has_value(); }));
  auto c = capture_->latest_cursor();
  EXPECT_EQ(c->stream, 0u);
  EXPECT_EQ(c->x, 10);
  EXPECT_EQ(c->y, 20);
  EXPECT_FALSE(logs.sink().find("Video-Format ausgehandelt", kLoopLogTarget).empty());

  const auto t0 = std::chrono::steady_clock::now();
  capture_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  // The last data stays readable.
  EXPECT_TRUE(frame_is(pixels));
  EXPECT_TRUE(capture_->latest_cursor().has_value());
  EXPECT_EQ(logs.sink().find("PipeWire-MainLoop beendet", kLoopLogTarget).size(), 1u);
}

TEST_F(PipewireCaptureTest, BgrxWithStrideAndOffsetBecomesOpaqueRgba) {
  const std::uint32_t w = 64, h = 48, stride = w * 4 + 32;
  start_producer(kSpaBGRx, w, h, stride, 16);
  auto raw = random_bytes(std::size_t(stride) * h, 2);
  std::vector<std::uint8_t> expected(std::size_t(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* s = &raw[std::size_t(y) * stride + x * 4];
      std::uint8_t* d = &expected[(std::size_t(y) * w + x) * 4];
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 255;
    }
  }
  korvane_producer_set_frame(producer_, raw.data(), raw.size(), 0);
  start_capture({0, 0, 64, 48});
  EXPECT_TRUE(eventually([&] { return frame_is(expected); }));
}

TEST_F(PipewireCaptureTest, ShortChunkKeepsTheOldFrameAndCursorIdZeroGivesNoSample) {
  start_producer(kSpaRGBA, 64, 48);
  const auto a = random_bytes(64 * 48 * 4, 3);
  korvane_producer_set_frame(producer_, a.data(), a.size(), 0);
  korvane_producer_set_cursor(producer_, 1, 0, 30, 30);  // id 0: no cursor
  start_capture({0, 0, 64, 48});
  ASSERT_TRUE(eventually([&] { return frame_is(a); }));
  const auto sent = korvane_producer_sent(producer_);
  ASSERT_TRUE(eventually([&] { return korvane_producer_sent(producer_) > sent + 3; }));
  EXPECT_FALSE(capture_->latest_cursor().has_value());

  // One byte short: the buffers still carry cursors, but no frame.
  const auto b = random_bytes(64 * 48 * 4, 4);
  korvane_producer_set_frame(producer_, b.data(), b.size(), -1);
  korvane_producer_set_cursor(producer_, 1, 3, 5, 6);
  ASSERT_TRUE(eventually([&] {
    auto c = capture_->latest_cursor();
    return c && c->x == 5 && c->y == 6;
  }));
  korvane_producer_set_cursor(producer_, 1, 3, 7, 8);
  ASSERT_TRUE(eventually([&] {
    auto c = capture_->latest_cursor();
    return c && c->x == 7 && c->y == 8;
  }));
  EXPECT_TRUE(frame_is(a));
}

// A monitor scaled 1.5 in mutter's logical layout: the portal reports the
// stream's size in layout units (here 32 x 24) while frames and cursor come
// in the monitor's pixels (48 x 36). The cursor is kept as sent; scaled by
// frame / stream size it put a recorded click half as far again from the
// monitor's corner, and the pointer check saw every motion miss.
TEST_F(PipewireCaptureTest, TheCursorIsInPixelsOfTheFramesWhateverSizeTheStreamReports) {
  start_producer(kSpaRGBA, 48, 36);
  const auto pixels = random_bytes(48 * 36 * 4, 7);
  korvane_producer_set_frame(producer_, pixels.data(), pixels.size(), 0);
  korvane_producer_set_cursor(producer_, 1, 2, 30, 21);
  start_capture({0, 0, 32, 24});
  ASSERT_TRUE(eventually([&] { return capture_->latest_cursor().has_value(); }));
  const auto c = capture_->latest_cursor();
  EXPECT_EQ(std::pair(c->x, c->y), std::pair(30, 21));
  EXPECT_EQ(capture_->frame_size(0), std::pair(48u, 36u));
}

// Without frames (the input's pointer check) the streams serve their cursor
// only, and a wait for a sample newer than a moment ends when one comes.
TEST_F(PipewireCaptureTest, ACursorOnlyCaptureKeepsNoFrameAndHearsEachNewSample) {
  start_producer(kSpaRGBA, 64, 48);
  const auto pixels = random_bytes(64 * 48 * 4, 8);
  korvane_producer_set_frame(producer_, pixels.data(), pixels.size(), 0);
  korvane_producer_set_cursor(producer_, 1, 2, 3, 4);
  start_capture({0, 0, 64, 48}, false);
  ASSERT_TRUE(eventually([&] { return capture_->latest_cursor().has_value(); }));
  EXPECT_FALSE(capture_->frame(0).has_value());
  EXPECT_EQ(capture_->frame_size(0), std::pair(64u, 48u));

  const auto asked = std::chrono::steady_clock::now();
  korvane_producer_set_cursor(producer_, 1, 2, 40, 30);
  const auto c = capture_->cursor_after(asked, asked + korvane_test::hang_limit());
  ASSERT_TRUE(c);
  EXPECT_GT(c->timestamp, asked);
  // Samples of the old place may still be on their way: the new one follows.
  ASSERT_TRUE(eventually([&] {
    auto n = capture_->cursor_after(asked, asked);
    return n && n->x == 40 && n->y == 30;
  }));
  // Nothing newer: the wait ends at its limit with the newest there is.
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(capture_->cursor_after(later, t0 + std::chrono::milliseconds(50)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(capture_->frame(0).has_value());
}

// The producer's node going away is what the desktop does when the user
// stops sharing: the frozen last frame must not be served as the screen.
TEST_F(PipewireCaptureTest, ANodeThatGoesAwayEndsTheStreamAndItsFrames) {
  qv_log::ScopedCapture logs("debug");
  start_producer(kSpaRGBA, 64, 48);
  const auto a = random_bytes(64 * 48 * 4, 5);
  korvane_producer_set_frame(producer_, a.data(), a.size(), 0);
  start_capture({0, 0, 64, 48});
  ASSERT_TRUE(eventually([&] { return frame_is(a); }));
  EXPECT_TRUE(capture_->running());
  EXPECT_FALSE(capture_->ended());

  korvane_producer_free(producer_);
  producer_ = nullptr;
  ASSERT_TRUE(eventually([&] { return capture_->ended().has_value(); }));
  EXPECT_FALSE(capture_->running());
  auto f = capture_->frame(0);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), CoreError::Kind::Capture);
  EXPECT_NE(f.error().message().find("ScreenCast beendet"), std::string::npos) << f.error().message();
  // The line once, however late its thread logs it; no second one after a while.
  EXPECT_TRUE(
      eventually([&] { return !logs.sink().find("ScreenCast beendet — es kommen keine neuen Frames mehr").empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(logs.sink().find("ScreenCast beendet — es kommen keine neuen Frames mehr").size(), 1u);
}

TEST_F(PipewireCaptureTest, OurOwnStopIsNoEndOfTheShare) {
  start_producer(kSpaRGBA, 64, 48);
  const auto a = random_bytes(64 * 48 * 4, 6);
  korvane_producer_set_frame(producer_, a.data(), a.size(), 0);
  start_capture({0, 0, 64, 48});
  ASSERT_TRUE(eventually([&] { return frame_is(a); }));
  capture_->stop();
  EXPECT_FALSE(capture_->ended());
  EXPECT_TRUE(frame_is(a));
}

TEST(PipewireThread, ConnectionFailureEndsTheThreadWithItsError) {
  auto shared = std::make_shared<SharedState>();
  auto stop = std::make_shared<StopFlag>();
  qv_log::ScopedCapture logs("debug");
  PipewireThreadInputs in;
  in.node_ids = {1};
  in.shared = shared;
  in.stop = stop;
  in.fd = -1;
  pipewire_thread_body(std::move(in));
  std::vector<qv_log::Record> errors;
  for (const auto& r : logs.sink().records()) {
    if (r.level == qv_log::Level::Error) errors.push_back(r);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, qv_log::Level::Error);
  EXPECT_EQ(errors[0].target, kLogTarget);
  EXPECT_EQ(errors[0].message.rfind("PipeWire-Capture-Thread abgebrochen: screen capture failed: pw connect_fd: ", 0),
            0u)
      << errors[0].message;
  EXPECT_TRUE(shared->value.ended.has_value());
}
