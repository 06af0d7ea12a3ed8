#include <fstream>

#include "support/runtime_fixture.hpp"

namespace qv_runtime::testing {
namespace {

TEST(PositionCacheTtl, ParsesTheVariableOrFallsBackTo30Seconds) {
  struct Case {
    std::optional<std::string> raw;
    std::uint64_t ms;
  };
  const std::vector<Case> cases = {
      {" 1500 ", 1500},
      {"+250", 250},
      {"0", 0},
      {"\xC2\xA0"
       "5\xC2\xA0",
       5},  // NBSP is Unicode white space
      {"\xE3\x80\x80"
       "7\t\n",
       7},  // ideographic space
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 30000},  // one past u64
      {"-1", 30000},
      {"1.5", 30000},
      {"30s", 30000},
      {"+", 30000},
      {"", 30000},
      {"   ", 30000},
      {"++5", 30000},
      {"1 5", 30000},
      {"\xFF"
       "5",
       30000},  // not valid UTF-8
      {std::nullopt, 30000},
  };
  for (const auto& c : cases) {
    const auto got = c.raw ? parse_position_cache_ttl(std::string_view(*c.raw)) : parse_position_cache_ttl({});
    EXPECT_EQ(got, c.ms) << (c.raw ? *c.raw : "<unset>");
  }
}

TEST_F(RuntimeTest, TtlIsReadFromTheEnvironmentAtCreation) {
  ::setenv("QV_POSITION_CACHE_TTL_MS", " 1500 ", 1);
  Runtime rt = make_runtime();
  ::setenv("QV_POSITION_CACHE_TTL_MS", "9", 1);
  EXPECT_EQ(rt.position_cache_ttl_ms(), 1500u);
  EXPECT_EQ(Runtime(rt).position_cache_ttl_ms(), 1500u);
  ::unsetenv("QV_POSITION_CACHE_TTL_MS");
  EXPECT_EQ(make_runtime().position_cache_ttl_ms(), 30000u);
}

TEST_F(RuntimeTest, RegistryCopiesOutSortsBytewiseAndIsSharedByCopies) {
  Runtime rt = make_runtime();
  const Runtime copy = rt;  // taken before the upserts
  for (const char* n : {"b", "B", "a", "ab", "\xC3\xA4"}) rt.upsert_anchor(do_zave::new_anchor(n, "x.png"));
  std::vector<std::string> names;
  for (const auto& a : copy.all_anchors()) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA4"}));

  // The caller owns its copy: later registry changes do not reach it.
  auto got = copy.get_anchor("a");
  ASSERT_TRUE(got);
  Anchor changed = *got;
  changed.threshold = 0.5f;
  rt.upsert_anchor(changed);
  EXPECT_FLOAT_EQ(got->threshold, 0.85f);
  EXPECT_FLOAT_EQ(copy.get_anchor("a")->threshold, 0.5f);

  EXPECT_TRUE(rt.remove_anchor("a"));
  EXPECT_FALSE(rt.remove_anchor("a"));
  EXPECT_FALSE(rt.remove_anchor("nope"));
  auto missing = copy.get_anchor("a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "anchor `a` not found in asset library");
}

TEST_F(RuntimeTest, LoadAnchorsLetsTheLastDuplicateWinAndKeepsOtherNames) {
  const auto path = anchors_dir / "anchors.toml";
  std::ofstream(path) << "[[anchors]]\nname = \"ok\"\nthreshold = 0.5\n\n"
                         "[[anchors]]\nname = \"ok\"\nthreshold = 0.75\n\n"
                         "[[anchors]]\nname = \"other\"\n";
  Runtime rt = make_runtime();
  rt.upsert_anchor(do_zave::new_anchor("kept", "k.png"));
  qv_log::ScopedCapture logs("debug");
  ASSERT_TRUE(rt.load_anchors(path));
  std::vector<std::string> names;
  for (const auto& a : rt.all_anchors()) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "ok", "other"}));
  EXPECT_FLOAT_EQ(rt.get_anchor("ok")->threshold, 0.75f);
  EXPECT_EQ(logs.sink().find("anchor geladen", "qv_runtime").size(), 3u);
}

TEST_F(RuntimeTest, LoadAnchorsFailureLeavesTheRegistryUnchanged) {
  Runtime rt = make_runtime();
  rt.upsert_anchor(do_zave::new_anchor("kept", "k.png"));
  const auto broken = anchors_dir / "anchors.toml";
  std::ofstream(broken) << "[[anchors]]\nname = \"x\"\nthreshold = \n";
  auto r = rt.load_anchors(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Other);
  const std::string prefix = "other: anchor toml parse error in " + broken.string() + ": TOML parse error at line";
  EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
  EXPECT_EQ(rt.all_anchors().size(), 1u);

  auto missing = rt.load_anchors(anchors_dir / "nope.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST_F(RuntimeTest, FlagsAreSharedByEveryCopy) {
  Runtime rt = make_runtime();
  const Runtime copy = rt;
  EXPECT_FALSE(copy.is_abort_requested());
  EXPECT_FALSE(copy.anchor_missed());
  rt.request_abort();
  rt.set_anchor_missed(true);
  EXPECT_TRUE(copy.is_abort_requested());
  EXPECT_TRUE(copy.anchor_missed());
  copy.clear_abort();
  EXPECT_FALSE(rt.is_abort_requested());
}

TEST(Deadline, SaturatesInsteadOfOverflowing) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(saturating_deadline(start, 250), start + std::chrono::milliseconds(250));
  EXPECT_EQ(saturating_deadline(start, UINT64_MAX), Clock::time_point::max());
  EXPECT_EQ(saturating_deadline(Clock::time_point::max(), 1), Clock::time_point::max());
  EXPECT_GT(saturating_deadline(start, 9'000'000'000'000ull), start);
}

}  // namespace
}  // namespace qv_runtime::testing
