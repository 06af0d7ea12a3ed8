#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "do_zave/anchors_file.hpp"
#include "do_zave/json.hpp"
#include "do_zave/project.hpp"

using namespace do_zave;
using nlohmann::json;

namespace {

template <typename T>
std::string to_text(const T& v) {
  auto r = to_json_string(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r.value_or("<error>");
}

std::string read_error(const std::string& text) {
  auto r = anchor_from_json(json::parse(text));
  if (r) return "<ok>";
  return r.error().message;
}

const char* kLogin =
    R"({"name":"login","samples":[{"path":"login/sample_0.png","click_offset":{"frac_x":0.5,"frac_y":0.5}}],)"
    R"("search_region":null,"threshold":0.85,"strategies":["GrayscaleNcc","EqualizedNcc","EdgeBased"],)"
    R"("prefilter":false})";

}  // namespace

TEST(JsonWrite, NewAnchorExactly) { EXPECT_EQ(to_text(new_anchor("login", "login/sample_0.png")), kLogin); }

TEST(JsonWrite, FloatForms) {
  struct Case {
    float v;
    const char* text;
  };
  // clang-format off
  const Case cases[] = {
      {0.85f, "0.85"},       {1.0f, "1.0"},      {0.0f, "0.0"},         {-0.0f, "-0.0"},
      {-2.5f, "-2.5"},       {0.1f, "0.1"},      {1e-7f, "1e-7"},       {1.5e-6f, "0.0000015"},
      {123456789.0f, "123456790.0"},             {1e13f, "1e13"},       {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},                {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::string out;
    json_append_f32(out, c.v);
    EXPECT_EQ(out, c.text);
    if (std::isfinite(c.v)) {
      EXPECT_EQ(json::parse(out).get<float>(), c.v) << out;  // reads back exactly
    }
  }
}

TEST(JsonWrite, RegionStrategiesAndEscapes) {
  Anchor a;
  a.name = "q\"\\\n\x01ä";
  a.samples = {Sample{"x.png", {1.0f, 0.0f}}};
  a.search_region = Rect{{-5, 7}, {300, 40}};
  a.threshold = std::numeric_limits<float>::quiet_NaN();
  a.strategies = {MatchStrategy::OrbFeatures, MatchStrategy::OrbFeatures};
  a.prefilter = true;
  EXPECT_EQ(to_text(a),
            R"({"name":"q\"\\\n\u0001ä","samples":[{"path":"x.png","click_offset":{"frac_x":1.0,"frac_y":0.0}}],)"
            R"("search_region":{"origin":{"x":-5,"y":7},"size":{"w":300,"h":40}},"threshold":null,)"
            R"("strategies":["OrbFeatures","OrbFeatures"],"prefilter":true})");
  EXPECT_EQ(to_text(std::vector<Anchor>{}), "[]");
  Anchor empty;
  empty.name = "e";
  EXPECT_EQ(to_text(std::vector<Anchor>{empty, empty}),
            R"([{"name":"e","samples":[],"search_region":null,"threshold":0.85,"strategies":[],"prefilter":false},)"
            R"({"name":"e","samples":[],"search_region":null,"threshold":0.85,"strategies":[],"prefilter":false}])");
}

// A name with invalid UTF-8 would make the reader refuse the whole text;
// the writers refuse it instead, as they do for paths.
TEST(Writers, InvalidUtf8NameIsRefused) {
  const std::string bad = std::string("Kn\xc3") + "pfe";
  using Text = std::expected<std::string, SerializeError>;
  struct Case {
    const char* what;
    std::function<Text()> write;
  };
  const std::vector<Case> cases = {
      {"anchors.toml",
       [&] {
         AnchorDef d;
         d.name = bad;
         return anchor_file_to_toml_string(AnchorFile{{d}});
       }},
      {"project.toml", [&] { return project_meta_to_toml_string(ProjectMeta{bad}); }},
      {"anchor JSON",
       [&] {
         return to_json_string(std::vector<Anchor>{new_anchor("ok", "ok.png"), new_anchor(bad, "a.png")});
       }},
      {"project JSON",
       [&] {
         return to_json_string(Project{"/p", {bad}});
       }},
      {"recent entry JSON",
       [&] {
         BootstrapResult b;
         b.project = Project{"/p", {"P"}};
         b.recents = {RecentEntry{"/q", bad, true}};
         return to_json_string(b);
       }},
      {"anchor test JSON",
       [&] {
         AnchorTestResult t;
         t.per_sample = {SampleScore{bad, 0.5f, false}};
         return to_json_string(t);
       }},
      {"locate event JSON",
       [&] {
         return to_json_string(std::vector<LocateEvent>{LocateEvent{.ts_ms = 1, .anchor = bad, .path = "miss"}});
       }},
      {"matched sample JSON",
       [&] {
         LocateEvent e{.ts_ms = 1, .anchor = "a", .path = "cache"};
         e.matched_sample = bad;
         return to_json_string(std::vector<LocateEvent>{e});
       }},
  };
  for (const auto& c : cases) {
    auto r = c.write();
    ASSERT_FALSE(r.has_value()) << c.what << ": " << *r;
    EXPECT_EQ(r.error().message, "name contains invalid UTF-8 characters") << c.what;
  }
}

TEST(JsonWrite, InvalidUtf8PathFailsWholeValue) {
  Anchor a = new_anchor("x", std::filesystem::path(std::string("bad\xfe.png")));
  auto r = to_json_string(std::vector<Anchor>{new_anchor("ok", "ok.png"), a});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "path contains invalid UTF-8 characters");
  auto p = to_json_string(Project{std::filesystem::path(std::string("/tmp/\xff")), {"n"}});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message, "path contains invalid UTF-8 characters");
  BootstrapResult b;
  b.project = Project{"/p", {"P"}};
  b.recents = {RecentEntry{std::filesystem::path(std::string("/\xc3")), "x", true}};
  EXPECT_FALSE(to_json_string(b).has_value());
}

TEST(JsonWrite, ResultRecords) {
  AnchorTestResult miss;
  miss.threshold = 0.85f;
  miss.per_strategy = {StrategyScore{"OrbFeatures", 0.0f, false, false}};
  EXPECT_EQ(
      to_text(miss),
      R"({"found":false,"matched":false,"score":0.0,"threshold":0.85,"x":0,"y":0,"w":0,"h":0,"strategy":"",)"
      R"("per_strategy":[{"strategy":"OrbFeatures","score":0.0,"found":false,"available":false}],"per_sample":[]})");

  AnchorTestResult hit{true,
                       true,
                       0.9731f,
                       0.85f,
                       -12,
                       40,
                       64,
                       48,
                       "EdgeBased",
                       {StrategyScore{"GrayscaleNcc", std::numeric_limits<float>::quiet_NaN(), false, true}},
                       {SampleScore{"login/sample_0.png", 0.9731f, true}}};
  EXPECT_EQ(to_text(hit),
            R"({"found":true,"matched":true,"score":0.9731,"threshold":0.85,"x":-12,"y":40,"w":64,"h":48,)"
            R"("strategy":"EdgeBased","per_strategy":[{"strategy":"GrayscaleNcc","score":null,"found":false,)"
            R"("available":true}],"per_sample":[{"name":"login/sample_0.png","score":0.9731,"found":true}]})");

  EXPECT_EQ(to_text(MoveTestResult{true, -3, 1079, 1.0f, 0.7f}),
            R"({"found":true,"click_x":-3,"click_y":1079,"score":1.0,"threshold":0.7})");
  EXPECT_EQ(to_text(RuntimeStatus{}), R"({"ready":false,"anchor_count":0})");
  RuntimeStatus no_input;
  no_input.ready = true;
  no_input.anchor_count = 2;
  no_input.input_unavailable = "kein \"Portal\"";
  EXPECT_EQ(to_text(no_input), R"({"ready":true,"anchor_count":2,"input_unavailable":"kein \"Portal\""})");
  RuntimeStatus layout;
  layout.keyboard_layout = "us";
  EXPECT_EQ(to_text(layout), R"({"ready":false,"anchor_count":0,"keyboard_layout":"us"})");
  RuntimeStatus monitors;
  monitors.ready = true;
  monitors.input_geometry = "Bildschirm 3200×1080; Monitor 1: 1920×1080 bei (0, 0)";
  monitors.input_unreachable = "x 1920–3199";
  EXPECT_EQ(
      to_text(monitors),
      R"j({"ready":true,"anchor_count":0,"input_geometry":"Bildschirm 3200×1080; Monitor 1: 1920×1080 bei (0, 0)",)j"
      R"j("input_unreachable":"x 1920–3199"})j");
  RuntimeStatus waiting;
  waiting.ready = true;
  waiting.input_waiting = "wartet";
  EXPECT_EQ(to_text(waiting), R"({"ready":true,"anchor_count":0,"input_waiting":"wartet"})");
  EXPECT_EQ(to_text(CaptureCapability{false, false, true, "kein Screenshot"}),
            R"({"screenshot":false,"screencast":false,"probed":true,"unavailable":"kein Screenshot"})");
  EXPECT_EQ(to_text(SampleDeleteResult{true, 0}), R"({"anchor_deleted":true,"remaining_samples":0})");
  EXPECT_EQ(to_text(CaptureCapability{true, false, true, std::nullopt}),
            R"({"screenshot":true,"screencast":false,"probed":true})");
  EXPECT_EQ(to_text(LocateStats{1, 2, 3, 4, 5, 6, UINT64_MAX}),
            R"({"cache_hits":1,"region_hits":2,"fullscreen_hits":3,"misses":4,"cache_us":5,"region_us":6,)"
            R"("fullscreen_us":18446744073709551615})");

  LocateEvent miss_event{1765771200123, "login", "miss", false, 0.0f, "", 4321, std::nullopt};
  LocateEvent hit_event{1765771200456, "login", "cache", true, 0.99f, "GrayscaleNcc", 812, "login/sample_0.png"};
  EXPECT_EQ(to_text(std::vector<LocateEvent>{hit_event, miss_event}),
            R"([{"ts_ms":1765771200456,"anchor":"login","path":"cache","found":true,"score":0.99,)"
            R"("strategy":"GrayscaleNcc","duration_us":812,"matched_sample":"login/sample_0.png"},)"
            R"({"ts_ms":1765771200123,"anchor":"login","path":"miss","found":false,"score":0.0,"strategy":"",)"
            R"("duration_us":4321,"matched_sample":null}])");

  BootstrapResult boot{Project{"/home/u/Korvane", {"Default"}},
                       AppConfig{},
                       {RecentEntry{"/home/u/Korvane", "Default", true}, RecentEntry{"/gone", "", false}}};
  EXPECT_EQ(to_text(boot), R"({"project":{"root":"/home/u/Korvane","meta":{"name":"Default"}},)"
                           R"("config":{"screen_width":1920,"screen_height":1080,"recorder_crop_radius":100},)"
                           R"("recents":[{"path":"/home/u/Korvane","name":"Default","exists":true},)"
                           R"({"path":"/gone","name":"","exists":false}]})");
}

TEST(JsonRead, AnchorRoundTripsAndDefaults) {
  auto a = anchor_from_json(json::parse(kLogin));
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(*a, new_anchor("login", "login/sample_0.png"));
  EXPECT_EQ(a->threshold, 0.85f);
  EXPECT_EQ(to_text(*a), kLogin);

  struct Case {
    const char* what;
    const char* text;
    Anchor expected;
  };
  auto base = [] {
    return Anchor{.name = "a",
                  .samples = {},
                  .search_region = std::nullopt,
                  .threshold = 0.5f,
                  .strategies = {MatchStrategy::EdgeBased},
                  .prefilter = false};
  };
  auto with = [&](auto change) {
    Anchor x = base();
    change(x);
    return x;
  };
  const Case cases[] = {
      {"no search_region, no prefilter", R"({"name":"a","samples":[],"threshold":0.5,"strategies":["EdgeBased"]})",
       base()},
      {"null region", R"({"name":"a","samples":[],"search_region":null,"threshold":0.5,"strategies":["EdgeBased"]})",
       base()},
      {"unknown keys everywhere",
       R"({"zz":1,"name":"a","samples":[{"path":"p","extra":[1],"click_offset":{"frac_x":1,"frac_y":0,"q":null}}],)"
       R"("search_region":{"origin":{"x":1,"y":2,"k":0},"size":{"w":3,"h":4},"o":1},"threshold":0.5,)"
       R"("strategies":[{"EdgeBased":null}]})",
       with([](Anchor& x) {
         x.samples = {Sample{"p", {1.0f, 0.0f}}};
         x.search_region = Rect{{1, 2}, {3, 4}};
       })},
      {"sample with only path", R"({"name":"a","samples":[{"path":"p"}],"threshold":0.5,"strategies":["EdgeBased"]})",
       with([](Anchor& x) {
         x.samples = {Sample{"p", {0.5f, 0.5f}}};
       })},
      {"sample as one-element array", R"({"name":"a","samples":[["p"]],"threshold":0.5,"strategies":["EdgeBased"]})",
       with([](Anchor& x) {
         x.samples = {Sample{"p", {0.5f, 0.5f}}};
       })},
      {"anchor as 5-element array", R"(["a",[],null,0.5,["EdgeBased"]])", base()},
      {"anchor as 6-element array with records as arrays",
       R"(["a",[["p",[0.25,1]]],[[1,2],[3,4]],0.5,["EdgeBased"],true])", with([](Anchor& x) {
         x.samples = {Sample{"p", {0.25f, 1.0f}}};
         x.search_region = Rect{{1, 2}, {3, 4}};
         x.prefilter = true;
       })},
      {"integer threshold and extremes",
       R"({"name":"","samples":[],"search_region":{"origin":{"x":-2147483648,"y":2147483647},"size":{"w":0,"h":4294967295}},"threshold":1,"strategies":[]})",
       [] {
         Anchor x;
         x.name = "";
         x.threshold = 1.0f;
         x.search_region = Rect{{INT32_MIN, INT32_MAX}, {0, UINT32_MAX}};
         return x;
       }()},
  };
  for (const auto& c : cases) {
    auto r = anchor_from_json(json::parse(c.text));
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.what;
  }
}

TEST(JsonRead, ErrorTexts) {
  const std::string unknown =
      "unknown variant `orbfeatures`, expected one of `GrayscaleNcc`, `EqualizedNcc`, `EdgeBased`, `OrbFeatures`";
  struct Case {
    const char* text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"name":"a","samples":[],"strategies":[]})", "missing field `threshold`"},
      {R"({"samples":[],"strategies":[]})", "missing field `name`"},
      {R"({"samples":[],"strategies":[],"threshold":"x"})", "invalid type: string \"x\", expected f32"},
      {R"({"name":"a","threshold":0.5,"strategies":[]})", "missing field `samples`"},
      {R"({"name":"a","samples":[],"threshold":0.5})", "missing field `strategies`"},
      {R"(["a",[],null,0.5])", "invalid length 4, expected struct Anchor with 6 elements"},
      {R"(["a",[]])", "invalid length 2, expected struct Anchor with 6 elements"},
      {R"(["a",[],null,0.5,[],false,1])", "invalid length 7, expected fewer elements in array"},
      {R"("login")", "invalid type: string \"login\", expected struct Anchor"},
      {R"(null)", "invalid type: null, expected struct Anchor"},
      {R"({"name":"a","samples":[["p",[0.5,0.5],3]],"threshold":0.5,"strategies":[]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"name":"a","samples":[[]],"threshold":0.5,"strategies":[]})",
       "invalid length 0, expected struct Sample with 2 elements"},
      {R"({"name":"a","samples":[{}],"threshold":0.5,"strategies":[]})", "missing field `path`"},
      {R"({"name":"a","samples":[{"path":"p","click_offset":null}],"threshold":0.5,"strategies":[]})",
       "invalid type: null, expected struct ClickOffset"},
      {R"({"name":"a","samples":[{"path":"p","click_offset":{"frac_x":0.5}}],"threshold":0.5,"strategies":[]})",
       "missing field `frac_y`"},
      {R"({"name":"a","samples":[{"path":7}],"threshold":0.5,"strategies":[]})",
       "invalid type: integer `7`, expected path string"},
      {R"({"name":"a","samples":{},"threshold":0.5,"strategies":[]})", "invalid type: map, expected a sequence"},
      {R"({"name":"a","samples":[],"threshold":0.5,"strategies":"EdgeBased"})",
       "invalid type: string \"EdgeBased\", expected a sequence"},
      {R"({"name":"a","samples":[],"threshold":0.5,"strategies":["orbfeatures"]})", unknown},
      {R"({"name":"a","samples":[],"threshold":0.5,"strategies":[{"orbfeatures":null}]})", unknown},
      {R"({"name":"a","samples":[],"threshold":0.5,"strategies":[{"EdgeBased":1}]})",
       "invalid type: integer `1`, expected unit"},
      {R"({"name":"a","samples":[],"threshold":0.5,"strategies":[{}]})",
       "invalid value: map, expected map with a single key"},
      {R"({"name":"a","samples":[],"threshold":0.5,"strategies":[{"EdgeBased":null,"OrbFeatures":null}]})",
       "invalid value: map, expected map with a single key"},
      {R"({"name":"a","samples":[],"threshold":0.5,"strategies":[3]})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"name":"a","samples":[],"threshold":0.5,"strategies":[["EdgeBased"]]})",
       "invalid type: sequence, expected string or map"},
      {R"({"name":"a","samples":[],"search_region":{"origin":{"x":1,"y":2},"size":{"w":-1,"h":4}},"threshold":0.5,"strategies":[]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","samples":[],"search_region":{"origin":{"x":2147483648,"y":2},"size":{"w":1,"h":4}},"threshold":0.5,"strategies":[]})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"name":"a","samples":[],"search_region":{"origin":{"x":3.5,"y":2},"size":{"w":1,"h":4}},"threshold":0.5,"strategies":[]})",
       "invalid type: floating point `3.5`, expected i32"},
      {R"({"name":"a","samples":[],"search_region":{"origin":{"x":1,"y":2},"size":{"w":4294967296,"h":4}},"threshold":0.5,"strategies":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","samples":[],"search_region":{"origin":[1],"size":[1,2]},"threshold":0.5,"strategies":[]})",
       "invalid length 1, expected struct Point with 2 elements"},
      {R"({"name":"a","samples":[],"search_region":[[1,2]],"threshold":0.5,"strategies":[]})",
       "invalid length 1, expected struct Rect with 2 elements"},
      {R"({"name":"a","samples":[],"search_region":{"origin":{"x":1,"y":2}},"threshold":0.5,"strategies":[]})",
       "missing field `size`"},
      {R"({"name":"a","samples":[],"search_region":{"origin":{"x":1,"y":2},"size":[1]},"threshold":0.5,"strategies":[]})",
       "invalid length 1, expected struct Size with 2 elements"},
      {R"({"name":"a","samples":[],"search_region":true,"threshold":0.5,"strategies":[]})",
       "invalid type: boolean `true`, expected struct Rect"},
      {R"({"name":"a","samples":[],"threshold":0.5,"strategies":[],"prefilter":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"name":null,"samples":[],"threshold":0.5,"strategies":[]})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(JsonRead, RepeatedKeyInTextKeepsTheLastValue) {
  // The parsed document holds each key once, so the reader never sees a
  // duplicate: the last occurrence in the text counts.
  auto a = anchor_from_json(json::parse(R"({"name":"a","name":"b","samples":[],"threshold":0.5,"strategies":[]})"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->name, "b");
}

TEST(JsonRead, StrategiesAndNumbers) {
  EXPECT_EQ(strategy_from_json(json::parse(R"({"EdgeBased":null})")).value(), MatchStrategy::EdgeBased);
  EXPECT_EQ(strategy_from_json(json("OrbFeatures")).value(), MatchStrategy::OrbFeatures);
  auto offset = click_offset_from_json(json::parse(R"({"frac_x":1,"frac_y":0})"));
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(*offset, (ClickOffset{1.0f, 0.0f}));
  // f32 is the nearest single-precision value, even far outside its range.
  auto big = click_offset_from_json(json::parse(R"([1e300, -1e300])"));
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE(std::isinf(big->frac_x) && big->frac_x > 0);
  EXPECT_TRUE(std::isinf(big->frac_y) && big->frac_y < 0);
  EXPECT_EQ(point_from_json(json::parse(R"({"x":-5,"y":0})")).value(), (Point{-5, 0}));
  EXPECT_EQ(size_from_json(json::parse(R"({"w":0,"h":1})")).value(), (Size{0, 1}));
  EXPECT_EQ(size_from_json(json::parse(R"({"w":1.0,"h":1})")).error().message,
            "invalid type: floating point `1.0`, expected u32");
}

TEST(JsonRead, AppConfig) {
  struct Case {
    const char* text;
    std::optional<AppConfig> expected;
    const char* message;
  };
  const Case cases[] = {
      {R"({"screen_width":2560,"screen_height":1440})", AppConfig{2560, 1440, 100}, ""},
      {R"([2560,1440])", AppConfig{2560, 1440, 100}, ""},
      {R"({"screen_width":0,"screen_height":0,"recorder_crop_radius":7,"x":1})", AppConfig{0, 0, 7}, ""},
      {R"({"screen_width":-1,"screen_height":1440})", std::nullopt, "invalid value: integer `-1`, expected u32"},
      {R"({"screen_width":1.5,"screen_height":1440})", std::nullopt,
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"screen_width":null,"screen_height":1440})", std::nullopt, "invalid type: null, expected u32"},
      {R"({"screen_height":1440})", std::nullopt, "missing field `screen_width`"},
      {R"([2560])", std::nullopt, "invalid length 1, expected struct AppConfig with 3 elements"},
      {R"([1,2,3,4])", std::nullopt, "invalid length 4, expected fewer elements in array"},
      {R"("big")", std::nullopt, "invalid type: string \"big\", expected struct AppConfig"},
  };
  for (const auto& c : cases) {
    auto r = app_config_from_json(json::parse(c.text));
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  EXPECT_EQ(to_text(AppConfig{}), R"({"screen_width":1920,"screen_height":1080,"recorder_crop_radius":100})");
}
