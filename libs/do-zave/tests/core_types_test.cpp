#include <cerrno>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "do_zave/error.hpp"
#include "do_zave/types.hpp"

using do_zave::CoreError;

TEST(CoreError, MessagesMatchTheFixedTexts) {
  struct Case {
    CoreError err;
    const char* text;
  };
  const Case cases[] = {
      {CoreError::capture("x"), "screen capture failed: x"},
      {CoreError::input("kein Maus-Device"), "input synthesis failed: kein Maus-Device"},
      {CoreError::match("m"), "image matching failed: m"},
      {CoreError::unknown_anchor("Login"), "anchor `Login` not found in asset library"},
      {CoreError::below_threshold(0.6123f, 0.85f), "match below threshold: score 0.6123 < required 0.85"},
      {CoreError::below_threshold(0.5f, 1.0f), "match below threshold: score 0.5 < required 1"},
      {CoreError::timeout(5000), "timeout after 5000 ms while waiting for anchor"},
      {CoreError::permission_denied("p"), "permission denied: p"},
      {CoreError::unsupported(), "not yet implemented on this platform"},
      {CoreError::io_errno(ENOENT), "No such file or directory (os error 2)"},
      {CoreError::other(""), "other: "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.text);
}

TEST(CoreError, DebugFormNamesTheKind) {
  EXPECT_EQ(CoreError::capture("a\"b").debug(), "Capture(\"a\\\"b\")");
  EXPECT_EQ(CoreError::below_threshold(0.5f, 1.0f).debug(), "BelowThreshold { score: 0.5, required: 1.0 }");
  EXPECT_EQ(CoreError::timeout(7).debug(), "Timeout { ms: 7 }");
  EXPECT_EQ(CoreError::unsupported().debug(), "Unsupported");
  EXPECT_EQ(CoreError::io_errno(ENOENT).debug(),
            "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
}

TEST(FloatText, ShortestPlainForm) {
  EXPECT_EQ(do_zave::format_f32_plain(0.85f), "0.85");
  EXPECT_EQ(do_zave::format_f32_plain(1.0f), "1");
  EXPECT_EQ(do_zave::format_f32_plain(1e20f), "100000000000000000000");
  EXPECT_EQ(do_zave::format_f32_plain(1.5e-7f), "0.00000015");
  EXPECT_EQ(do_zave::format_f32_plain(-2.25f), "-2.25");
}

TEST(NewAnchor, HasTheDocumentedDefaults) {
  auto a = do_zave::new_anchor("login", "login/sample_0.png");
  EXPECT_EQ(a.name, "login");
  ASSERT_EQ(a.samples.size(), 1u);
  EXPECT_EQ(a.samples[0].path, "login/sample_0.png");
  EXPECT_EQ(a.samples[0].click_offset, (do_zave::ClickOffset{0.5f, 0.5f}));
  EXPECT_FALSE(a.search_region.has_value());
  EXPECT_EQ(a.threshold, 0.85f);
  EXPECT_EQ(a.strategies, do_zave::default_strategies());
  EXPECT_FALSE(a.prefilter);
}

TEST(CapturedFrame, CropKeepsScreenAndDpi) {
  auto f = do_zave::new_captured_frame(do_zave::RgbaImage(4, 3), 0, 96.0f);
  EXPECT_EQ(f.size, (do_zave::Size{4, 3}));
  auto crop = do_zave::new_captured_frame(do_zave::RgbaImage(2, 1), f.screen_id, 120.0f);
  EXPECT_EQ(crop.size, (do_zave::Size{2, 1}));
  EXPECT_EQ(crop.dpi, 120.0f);
  EXPECT_GE(crop.captured_at, f.captured_at);
}
