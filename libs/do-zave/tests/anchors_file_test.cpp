#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "do_zave/anchors_file.hpp"
#include "do_zave/project.hpp"
#include "do_zave/files.hpp"
#include "test_util.hpp"

using namespace do_zave;

namespace {

AnchorDef parse_one(const std::string& text) {
  auto file = parse_anchor_toml(text);
  EXPECT_TRUE(file.has_value()) << (file ? "" : file.error());
  if (!file || file->anchors.size() != 1) {
    ADD_FAILURE() << "expected exactly one anchor";
    return {};
  }
  return file->anchors[0];
}

std::string to_toml(std::vector<Anchor> anchors) {
  auto text = anchor_file_to_toml_string(AnchorFile{anchors_to_defs(std::move(anchors))});
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

}  // namespace

TEST(AnchorsFileWrite, LoginExampleIsByteExactAndReadsBack) {
  const Anchor login = new_anchor("login", "login/sample_0.png");
  const std::string expected =
      "[[anchors]]\n"
      "name = \"login\"\n"
      "threshold = 0.8500000238418579\n"
      "strategies = [\n"
      "    \"GrayscaleNcc\",\n"
      "    \"EqualizedNcc\",\n"
      "    \"EdgeBased\",\n"
      "]\n"
      "\n"
      "[[anchors.samples]]\n"
      "path = \"login/sample_0.png\"\n"
      "\n"
      "[anchors.samples.click_offset]\n"
      "frac_x = 0.5\n"
      "frac_y = 0.5\n";
  EXPECT_EQ(to_toml({login}), expected);

  auto back = parse_anchor_toml(expected);
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ(back->anchors.size(), 1u);
  EXPECT_EQ(anchor_from_def(back->anchors[0]), login);
}

TEST(AnchorsFileWrite, FullEntryLayout) {
  AnchorDef d;
  d.name = "b";
  d.threshold = 1.0f;
  d.strategies = {MatchStrategy::OrbFeatures};
  d.prefilter = true;
  d.images = {"x.png", "y.png"};
  d.click_offset = ClickOffset{0.25f, 1.0f};
  d.search_region = RectDef{-5, 20, 300, 40};
  d.samples = {Sample{"b/s0.png", {0.0f, 0.75f}}, Sample{"b/s1.png", {0.5f, 0.5f}}};
  AnchorDef second;
  second.name = "c";
  second.strategies = {};
  auto text = anchor_file_to_toml_string(AnchorFile{{d, second}});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "[[anchors]]\n"
            "name = \"b\"\n"
            "threshold = 1.0\n"
            "strategies = [\"OrbFeatures\"]\n"
            "prefilter = true\n"
            "images = [\n"
            "    \"x.png\",\n"
            "    \"y.png\",\n"
            "]\n"
            "\n"
            "[anchors.click_offset]\n"
            "frac_x = 0.25\n"
            "frac_y = 1.0\n"
            "\n"
            "[anchors.search_region]\n"
            "x = -5\n"
            "y = 20\n"
            "w = 300\n"
            "h = 40\n"
            "\n"
            "[[anchors.samples]]\n"
            "path = \"b/s0.png\"\n"
            "\n"
            "[anchors.samples.click_offset]\n"
            "frac_x = 0.0\n"
            "frac_y = 0.75\n"
            "\n"
            "[[anchors.samples]]\n"
            "path = \"b/s1.png\"\n"
            "\n"
            "[anchors.samples.click_offset]\n"
            "frac_x = 0.5\n"
            "frac_y = 0.5\n"
            "\n"
            "[[anchors]]\n"
            "name = \"c\"\n"
            "threshold = 0.8500000238418579\n"
            "strategies = []\n");
  auto back = parse_anchor_toml(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->anchors, (std::vector<AnchorDef>{d, second}));
}

TEST(AnchorsFileWrite, EmptyListAndSpecialValues) {
  EXPECT_EQ(anchor_file_to_toml_string(AnchorFile{}).value(), "anchors = []\n");

  struct Case {
    float threshold;
    const char* line;
  };
  const Case cases[] = {
      {1e20f, "threshold = 100000002004087730000.0\n"},
      {-0.0f, "threshold = -0.0\n"},
      {std::numeric_limits<float>::infinity(), "threshold = inf\n"},
      {-std::numeric_limits<float>::infinity(), "threshold = -inf\n"},
      {std::numeric_limits<float>::quiet_NaN(), "threshold = nan\n"},
      {1e-45f, "threshold = 0.000000000000000000000000000000000000000000001401298464324817\n"},
  };
  dz_test::TempDir dir;
  std::string files;
  for (const auto& c : cases) {
    AnchorDef d;
    d.name = "n";
    d.threshold = c.threshold;
    auto text = anchor_file_to_toml_string(AnchorFile{{d}});
    ASSERT_TRUE(text.has_value());
    const auto file = dir.path() / (std::to_string(files.size()) + ".toml");
    dz_test::spit(file, *text);
    files += " " + file.string();
    EXPECT_NE(text->find(c.line), std::string::npos) << *text;
    auto back = parse_anchor_toml(*text);
    ASSERT_TRUE(back.has_value()) << back.error();
    const float t = back->anchors.at(0).threshold;
    if (std::isnan(c.threshold)) {
      EXPECT_TRUE(std::isnan(t));
    } else {
      EXPECT_EQ(std::memcmp(&t, &c.threshold, sizeof t), 0) << c.line;
    }
  }
  // An independent reader takes the special forms too.
  auto r = dz_test::run_command(
      "/usr/bin/python3 -c 'import sys, tomllib\nfor f in sys.argv[1:]: print(tomllib.load(open(f, \"rb\"))[\"anchors\"][0][\"threshold\"])'" +
      files);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.0000000200408773e+20\n-0.0\ninf\n-inf\nnan\n1.401298464324817e-45\n");
}

TEST(AnchorsFileWrite, InvalidUtf8PathFailsWithoutText) {
  for (int where = 0; where < 2; ++where) {
    AnchorDef d;
    d.name = "x";
    if (where == 0) {
      d.samples = {Sample{std::filesystem::path(std::string("bad\xff.png")), {}}};
    } else {
      d.images = {std::filesystem::path(std::string("\xc3(.png"))};
    }
    auto text = anchor_file_to_toml_string(AnchorFile{{d}});
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, "path contains invalid UTF-8 characters");
  }
}

TEST(AnchorsFileRead, EmptyDocumentsGiveNoAnchors) {
  for (const char* text : {"", "# only a comment\n\n# another\n", "other = 1\n[misc]\nx = 2\n", "anchors = []\n"}) {
    auto file = parse_anchor_toml(text);
    ASSERT_TRUE(file.has_value()) << text;
    EXPECT_TRUE(file->anchors.empty()) << text;
  }
}

TEST(AnchorsFileRead, AcceptedForms) {
  AnchorDef defaults;
  defaults.name = "login";
  struct Case {
    const char* what;
    std::string text;
    AnchorDef expected;
  };
  auto with = [&](auto change) {
    AnchorDef d = defaults;
    change(d);
    return d;
  };
  const Case cases[] = {
      {"only name", "[[anchors]]\nname = \"login\"\n", defaults},
      {"empty strategies stay empty", "[[anchors]]\nname = \"login\"\nstrategies = []\n",
       with([](AnchorDef& d) { d.strategies.clear(); })},
      {"misspelt key skipped", "[[anchors]]\nname = \"login\"\nThreshold = 0.1\n", defaults},
      {"integer threshold", "[[anchors]]\nname = \"login\"\nthreshold = 1\n",
       with([](AnchorDef& d) { d.threshold = 1.0f; })},
      {"strategy forms",
       "[[anchors]]\nname = \"login\"\nstrategies = [\"EdgeBased\", { EdgeBased = {} }, { OrbFeatures = [] }]\n",
       with([](AnchorDef& d) {
         d.strategies = {MatchStrategy::EdgeBased, MatchStrategy::EdgeBased, MatchStrategy::OrbFeatures};
       })},
      {"array form of an entry", "anchors = [[\"login\"]]\n", defaults},
      {"array form with more values",
       "anchors = [[\"login\", 0.5, [\"EdgeBased\"], true, [\"a.png\"], [0.1, 0.2], [1, 2, 3, 4], [[\"s.png\"]], "
       "\"ignored\"]]\n",
       with([](AnchorDef& d) {
         d.threshold = 0.5f;
         d.strategies = {MatchStrategy::EdgeBased};
         d.prefilter = true;
         d.images = {"a.png"};
         d.click_offset = ClickOffset{0.1f, 0.2f};
         d.search_region = RectDef{1, 2, 3, 4};
         d.samples = {Sample{"s.png", {0.5f, 0.5f}}};
       })},
      {"inline tables",
       "anchors = [{ name = \"login\", samples = [{ path = \"p\", click_offset = { frac_x = 1, frac_y = 0 } }] }]\n",
       with([](AnchorDef& d) {
         d.samples = {Sample{"p", {1.0f, 0.0f}}};
       })},
      {"region as array, negative x", "[[anchors]]\nname = \"login\"\nsearch_region = [-5, 20, 300, 40]\n",
       with([](AnchorDef& d) {
         d.search_region = RectDef{-5, 20, 300, 40};
       })},
      {"unknown keys at every level",
       "extra = 1\n[[anchors]]\nname = \"login\"\nfoo = \"bar\"\n[anchors.search_region]\nx = 1\ny = 2\nw = 3\nh = 4\nz = 9\n"
       "[[anchors.samples]]\npath = \"p\"\nq = 1\n[anchors.samples.click_offset]\nfrac_x = 0.5\nfrac_y = 0.5\nr = 2\n",
       with([](AnchorDef& d) {
         d.search_region = RectDef{1, 2, 3, 4};
         d.samples = {Sample{"p", {}}};
       })},
      {"extremes of the integer ranges",
       "[[anchors]]\nname = \"login\"\nsearch_region = { x = -2147483648, y = 2147483647, w = 0, h = 4294967295 }\n",
       with([](AnchorDef& d) {
         d.search_region = RectDef{INT32_MIN, INT32_MAX, 0, UINT32_MAX};
       })},
      {"empty name", "[[anchors]]\nname = \"\"\n", with([](AnchorDef& d) { d.name = ""; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_one(c.text), c.expected);
  }
}

TEST(AnchorsFileRead, RefusedFormsNameTheProblem) {
  struct Case {
    std::string text;
    const char* message;  // the last line of the error text
  };
  const Case cases[] = {
      {"[[anchors]]\nthreshold = 0.5\n", "missing field `name`"},
      {"anchors = [[]]\n", "invalid length 0, expected struct AnchorDef with 8 elements"},
      {"[[anchors]]\nname = \"a\"\nstrategies = \"EdgeBased\"\n",
       "invalid type: string \"EdgeBased\", expected a sequence"},
      {"[anchors]\nname = \"a\"\n", "invalid type: map, expected a sequence"},
      {"[[anchors]]\nname = \"a\"\nstrategies = [\"edgebased\"]\n",
       "unknown variant `edgebased`, expected one of `GrayscaleNcc`, `EqualizedNcc`, `EdgeBased`, `OrbFeatures`"},
      {"[[anchors]]\nname = \"a\"\nstrategies = [[\"EdgeBased\"]]\n", "wanted string or table"},
      {"[[anchors]]\nname = \"a\"\nstrategies = [{ EdgeBased = 1 }]\n", "expected table, found integer"},
      {"[[anchors]]\nname = \"a\"\nstrategies = [{ EdgeBased = { a = 1 } }]\n", "expected empty table"},
      {"[[anchors]]\nname = \"a\"\nstrategies = [{ EdgeBased = [1] }]\n", "expected empty array"},
      {"[[anchors]]\nname = \"a\"\nstrategies = [{}]\n", "wanted exactly 1 element, found 0 elements"},
      {"[[anchors]]\nname = \"a\"\nstrategies = [{ EdgeBased = {}, OrbFeatures = {} }]\n",
       "wanted exactly 1 element, more than 1 element"},
      {"[[anchors]]\nname = \"a\"\nstrategies = [{ Edge = {} }]\n",
       "unknown variant `Edge`, expected one of `GrayscaleNcc`, `EqualizedNcc`, `EdgeBased`, `OrbFeatures`"},
      {"[[anchors]]\nname = \"a\"\nsearch_region = { x = 1, y = 2, w = -1, h = 4 }\n",
       "invalid value: integer `-1`, expected u32"},
      {"[[anchors]]\nname = \"a\"\nsearch_region = { x = 2147483648, y = 2, w = 1, h = 4 }\n",
       "invalid value: integer `2147483648`, expected i32"},
      {"[[anchors]]\nname = \"a\"\nsearch_region = { x = 1.5, y = 2, w = 1, h = 4 }\n",
       "invalid type: floating point `1.5`, expected i32"},
      {"[[anchors]]\nname = \"a\"\nsearch_region = [1, 2, 3]\n",
       "invalid length 3, expected struct RectDef with 4 elements"},
      {"[[anchors]]\nname = \"a\"\nsearch_region = { x = 1, y = 2, w = 3 }\n", "missing field `h`"},
      {"[[anchors]]\nname = \"a\"\nsearch_region = 1979-05-27\n", "missing field `x`"},
      {"[[anchors]]\nname = \"a\"\nsearch_region = \"r\"\n", "invalid type: string \"r\", expected struct RectDef"},
      {"anchors = [1979-05-27T07:32:00Z]\n", "missing field `name`"},
      {"[[anchors]]\nname = \"a\"\nclick_offset = { frac_y = 1 }\n", "missing field `frac_x`"},
      {"[[anchors]]\nname = \"a\"\nclick_offset = [1]\n",
       "invalid length 1, expected struct ClickOffset with 2 elements"},
      {"[[anchors]]\nname = \"a\"\nsamples = [{ click_offset = [0.5, 0.5] }]\n", "missing field `path`"},
      {"[[anchors]]\nname = \"a\"\nsamples = [[]]\n", "invalid length 0, expected struct Sample with 2 elements"},
      {"[[anchors]]\nname = \"a\"\nsamples = [{ path = 5 }]\n", "invalid type: integer `5`, expected path string"},
      {"[[anchors]]\nname = \"a\"\nimages = [true]\n", "invalid type: boolean `true`, expected path string"},
      {"[[anchors]]\nname = 5\n", "invalid type: integer `5`, expected a string"},
      {"[[anchors]]\nname = \"a\"\nthreshold = \"x\"\n", "invalid type: string \"x\", expected f32"},
      {"[[anchors]]\nname = \"a\"\nprefilter = 1\n", "invalid type: integer `1`, expected a boolean"},
      {"[[anchors]]\nname = \"a\"\nsamples = { path = \"p\" }\n", "invalid type: map, expected a sequence"},
      {"anchors = \"x\"\n", "invalid type: string \"x\", expected a sequence"},
  };
  for (const auto& c : cases) {
    auto file = parse_anchor_toml(c.text);
    ASSERT_FALSE(file.has_value()) << c.text;
    const std::string& err = file.error();
    EXPECT_EQ(err.rfind("TOML parse error at line ", 0), 0u) << err;
    EXPECT_EQ(err.substr(err.rfind('\n') + 1), c.message) << c.text;
  }
}

TEST(AnchorsFileRead, ErrorTextPointsAtTheOffendingValue) {
  auto file = parse_anchor_toml("[[anchors]]\nname = \"a\"\nstrategies = \"EdgeBased\"\n");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(),
            "TOML parse error at line 3, column 14\n"
            "  |\n"
            "3 | strategies = \"EdgeBased\"\n"
            "  |              ^^^^^^^^^^^\n"
            "invalid type: string \"EdgeBased\", expected a sequence");

  auto missing = parse_anchor_toml("\n[[anchors]]\nthreshold = 0.5\n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "TOML parse error at line 2, column 1\n"
            "  |\n"
            "2 | [[anchors]]\n"
            "  | ^^^^^^^^^^^\n"
            "missing field `name`");
}

TEST(AnchorsFileRead, SyntaxErrorsAndDuplicateKeys) {
  for (const char* text : {"[[anchors]]\nname = \"a\"\nname = \"b\"\n", "[[anchors]]\nname = \"a\n", "anchors = [\n",
                           "[[anchors]]\nname = \"a\"\nthreshold = 0.5\nthreshold = 0.6\n"}) {
    auto file = parse_anchor_toml(text);
    ASSERT_FALSE(file.has_value()) << text;
    EXPECT_EQ(file.error().rfind("TOML parse error at line ", 0), 0u) << file.error();
  }
  auto dup = parse_anchor_toml("[[anchors]]\nname = \"a\"\nname = \"b\"\n");
  EXPECT_EQ(dup.error().rfind("TOML parse error at line 3, column ", 0), 0u) << dup.error();
  EXPECT_NE(dup.error().find("\n3 | name = \"b\"\n"), std::string::npos) << dup.error();
}

// Non-ASCII characters where the parser tests for white space: outside
// strings (always an error) and at the start of a line continued by a
// line-ending backslash (part of the value).
TEST(TomlReaders, NonAsciiCharactersWhereWhiteSpaceIsTested) {
  struct Case {
    std::string text;
    std::string want;  // the name read, or the last line of the error
  };
  const std::vector<Case> cases = {
      {"\xC3\xA4", "Error while parsing root table: expected keys, tables, whitespace or comments, saw '\xC3\xA4'"},
      {"name = \"x\" \xC3\xA4\n",
       "Error while parsing key-value pair: expected a comment or whitespace, saw '\xC3\xA4'"},
      {"name = 1\xC3\xA4\n", "Error while parsing decimal integer: expected digit, saw '\xC3\xA4'"},
      {"name = \"x\"\n\xE3\x80\x81\n",  // U+3001
       "Error while parsing root table: expected keys, tables, whitespace or comments, saw '\xE3\x80\x81'"},
      {"name = \"\"\"a\\\xC3\xA4\"\"\"\n", "Error while parsing string: unknown escape sequence '\\\xC3\xA4'"},
      {"name = \"\"\"a\\\n   \xC3\xA4\"\"\"\n", "a\xC3\xA4"},
      {"name = \"\"\"a\\\n \xEF\xAC\xB0"
       "b\"\"\"\n",
       "a\xEF\xAC\xB0"
       "b"},                                                // U+FB30
      {"name = \"\"\"a\\\n \xE3\x80\x80 b\"\"\"\n", "ab"},  // U+3000 counts as white space here
      {"# K\xC3\xA4se\nname = 'K\xC3\xA4se' # \xC3\xA4\n", "K\xC3\xA4se"},
  };
  for (const auto& c : cases) {
    auto meta = project_meta_from_toml(c.text);
    const std::string got = meta ? meta->name : meta.error().message.substr(meta.error().message.rfind('\n') + 1);
    EXPECT_EQ(got, c.want) << c.text;
  }
  auto anchors = parse_anchor_toml("\xC3\xA4");
  ASSERT_FALSE(anchors.has_value());
  EXPECT_EQ(anchors.error().rfind("TOML parse error at line 1, column 1\n", 0), 0u) << anchors.error();
  EXPECT_FALSE(recent_projects_from_toml("paths = [] \xC3\xA4").has_value());
}

TEST(AnchorsFileRead, OneBadEntryFailsTheWholeFile) {
  std::string text;
  for (int i = 0; i < 5; ++i) text += "[[anchors]]\nname = \"a" + std::to_string(i) + "\"\n\n";
  text += "[[anchors]]\nname = \"bad\"\nthreshold = true\n";
  EXPECT_FALSE(parse_anchor_toml(text).has_value());
}

TEST(AnchorsFileRead, FirstBadKeyInFileOrderIsReported) {
  // The library keeps keys sorted; the reader must still report in file order.
  auto file = parse_anchor_toml("[[anchors]]\nname = \"a\"\nthreshold = \"t\"\nprefilter = 1\n");
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().find("expected f32"), std::string::npos) << file.error();
  auto file2 = parse_anchor_toml("[[anchors]]\nprefilter = 1\nthreshold = \"t\"\n");
  ASSERT_FALSE(file2.has_value());
  EXPECT_NE(file2.error().find("expected a boolean"), std::string::npos) << file2.error();
}

TEST(AnchorFromDef, LegacyImagesBecomeSamples) {
  const std::string legacy =
      "[[anchors]]\nname = \"old\"\nimages = [\"old/a.png\", \"old/b.png\"]\n\n[anchors.click_offset]\n"
      "frac_x = 0.2\nfrac_y = 0.8\n";
  Anchor a = anchor_from_def(parse_one(legacy));
  ASSERT_EQ(a.samples.size(), 2u);
  EXPECT_EQ(a.samples[0], (Sample{"old/a.png", {0.2f, 0.8f}}));
  EXPECT_EQ(a.samples[1], (Sample{"old/b.png", {0.2f, 0.8f}}));

  Anchor centred = anchor_from_def(parse_one("[[anchors]]\nname = \"old\"\nimages = [\"a.png\", \"b.png\"]\n"));
  ASSERT_EQ(centred.samples.size(), 2u);
  EXPECT_EQ(centred.samples[1].click_offset, (ClickOffset{0.5f, 0.5f}));

  // Saved again: sample tables only, no legacy keys.
  const std::string saved = to_toml({a});
  EXPECT_EQ(saved.find("images"), std::string::npos);
  EXPECT_EQ(saved.find("[anchors.click_offset]"), std::string::npos);
  std::size_t tables = 0;
  for (std::size_t p = 0; (p = saved.find("[[anchors.samples]]", p)) != std::string::npos; ++p) ++tables;
  EXPECT_EQ(tables, 2u);

  // Samples win over images.
  Anchor both = anchor_from_def(
      parse_one("[[anchors]]\nname = \"x\"\nimages = [\"i.png\"]\n[[anchors.samples]]\npath = \"s.png\"\n"));
  ASSERT_EQ(both.samples.size(), 1u);
  EXPECT_EQ(both.samples[0].path, "s.png");

  EXPECT_TRUE(anchor_from_def(parse_one("[[anchors]]\nname = \"x\"\n")).samples.empty());
}

TEST(AnchorsFileRoundTrip, RandomAnchorsSurviveAndPythonReadsThem) {
  std::mt19937 rng(20261215);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string alphabet[] = {"a",    "Z",    "0", "_", "-",  " ", "\"", "\\", "'", "\t", "\n",
                                  "\x01", "\x7f", "ä", "€", "😀", "/", ".",  "#",  "=", "[",  "}"};
  auto rand_text = [&](int max_len) {
    std::string s;
    int len = pick(max_len + 1);
    for (int i = 0; i < len; ++i) s += alphabet[pick(std::size(alphabet))];
    return s;
  };
  auto rand_float = [&]() {
    switch (pick(6)) {
      case 0: return 0.85f;
      case 1: return static_cast<float>(pick(3));
      case 2: {
        std::uint32_t bits = rng();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return std::isfinite(f) ? f : 0.5f;
      }
      default: return std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng);
    }
  };
  std::vector<Anchor> anchors;
  for (int i = 0; i < 200; ++i) {
    Anchor a;
    a.name = rand_text(12);
    int ns = pick(4);
    for (int k = 0; k < ns; ++k) a.samples.push_back(Sample{rand_text(10) + ".png", {rand_float(), rand_float()}});
    if (pick(2)) {
      a.search_region = Rect{Point{static_cast<std::int32_t>(rng()), static_cast<std::int32_t>(rng())},
                             Size{static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng())}};
    }
    a.threshold = rand_float();
    int nst = pick(6);
    for (int k = 0; k < nst; ++k) a.strategies.push_back(static_cast<MatchStrategy>(pick(4)));
    a.prefilter = pick(2) == 1;
    anchors.push_back(std::move(a));
  }

  dz_test::TempDir dir;
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    const std::string text = to_toml({anchors[i]});
    auto back = parse_anchor_toml(text);
    ASSERT_TRUE(back.has_value()) << back.error() << "\n" << text;
    ASSERT_EQ(back->anchors.size(), 1u);
    Anchor got = anchor_from_def(back->anchors[0]);
    ASSERT_EQ(got, anchors[i]) << text;
    ASSERT_TRUE(write_file_atomic(dir.path() / (std::to_string(i) + ".toml"), text).has_value());
  }
  // The whole list in one file keeps its order.
  auto all = parse_anchor_toml(to_toml(anchors));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->anchors.size(), anchors.size());
  for (std::size_t i = 0; i < anchors.size(); ++i) EXPECT_EQ(anchor_from_def(all->anchors[i]), anchors[i]);

  // An independent reader sees the same names and numbers.
  const std::string script =
      "import json, sys, tomllib, pathlib\n"
      "out = []\n"
      "for i in range(200):\n"
      "    d = tomllib.loads(pathlib.Path(sys.argv[1], f'{i}.toml').read_text(encoding='utf-8'))\n"
      "    a = d['anchors'][0]\n"
      "    out.append({'name': a['name'], 'threshold': a['threshold'], 'strategies': a['strategies'],\n"
      "                'prefilter': a.get('prefilter', False), 'region': a.get('search_region'),\n"
      "                'samples': [[s['path'], s['click_offset']['frac_x'], s['click_offset']['frac_y']]\n"
      "                            for s in a.get('samples', [])]})\n"
      "print(json.dumps(out))\n";
  dz_test::spit(dir.path() / "check.py", script);
  auto r = dz_test::run_command("/usr/bin/python3 " + (dir.path() / "check.py").string() + " " + dir.path().string());
  ASSERT_EQ(r.status, 0) << r.out;
  auto py = nlohmann::json::parse(r.out);
  ASSERT_EQ(py.size(), anchors.size());
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    const Anchor& a = anchors[i];
    const auto& p = py[i];
    EXPECT_EQ(p["name"].get<std::string>(), a.name);
    EXPECT_EQ(p["threshold"].get<double>(), static_cast<double>(a.threshold));
    ASSERT_EQ(p["strategies"].size(), a.strategies.size());
    for (std::size_t k = 0; k < a.strategies.size(); ++k) {
      EXPECT_EQ(p["strategies"][k].get<std::string>(), strategy_name(a.strategies[k]));
    }
    EXPECT_EQ(p["prefilter"].get<bool>(), a.prefilter);
    if (a.search_region) {
      EXPECT_EQ(p["region"]["x"].get<std::int64_t>(), a.search_region->origin.x);
      EXPECT_EQ(p["region"]["h"].get<std::int64_t>(), a.search_region->size.h);
    } else {
      EXPECT_TRUE(p["region"].is_null());
    }
    ASSERT_EQ(p["samples"].size(), a.samples.size());
    for (std::size_t k = 0; k < a.samples.size(); ++k) {
      EXPECT_EQ(p["samples"][k][0].get<std::string>(), a.samples[k].path.string());
      EXPECT_EQ(p["samples"][k][1].get<double>(), static_cast<double>(a.samples[k].click_offset.frac_x));
    }
  }
}

TEST(ParseAnchorFile, IoAndParseErrors) {
  dz_test::TempDir dir;
  auto missing = parse_anchor_file(dir.path() / "anchors.toml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, AnchorFileError::Kind::Io);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(anchor_file_error_to_core(missing.error()), CoreError::io_errno(ENOENT));

  dz_test::spit(dir.path() / "latin1.toml", "[[anchors]]\nname = \"K\xe4se\"\n");
  auto latin1 = parse_anchor_file(dir.path() / "latin1.toml");
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().kind, AnchorFileError::Kind::Io);
  EXPECT_EQ(latin1.error().message(), "stream did not contain valid UTF-8");

  const auto broken = dir.path() / "broken.toml";
  dz_test::spit(broken, "[[anchors]]\nthreshold = 0.5\n");
  auto bad = parse_anchor_file(broken);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, AnchorFileError::Kind::Parse);
  EXPECT_EQ(bad.error().path, broken);
  const std::string core = anchor_file_error_to_core(bad.error()).message();
  EXPECT_EQ(core.rfind(
                "other: anchor toml parse error in " + broken.string() + ": TOML parse error at line 1, column 1\n", 0),
            0u)
      << core;
  EXPECT_TRUE(core.ends_with("\nmissing field `name`")) << core;

  const auto good = dir.path() / "good.toml";
  ASSERT_TRUE(write_file_atomic(good, to_toml({new_anchor("b", "b/s.png"), new_anchor("a", "a/s.png")})).has_value());
  auto ok = parse_anchor_file(good);
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->anchors.size(), 2u);
  EXPECT_EQ(ok->anchors[0].name, "b");  // file order, not sorted
}
