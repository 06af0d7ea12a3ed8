// CSV and JSON forms of the script API, and the file bodies on real files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "../src/csv_table.hpp"
#include "../src/json_value.hpp"
#include "../src/script_files.hpp"
#include "../src/script_json.hpp"
#include "qv_rhai/value.hpp"

namespace sa = qv_runtime::script_api;
namespace fs = std::filesystem;

namespace {

struct CsvCase {
  const char* name;
  std::string text;
  char32_t delim;
  sa::CsvTable want;
};

TEST(ScriptCsv, ParseTable) {
  const std::vector<CsvCase> cases = {
      {"empty", "", U',', {}},
      {"only line breaks", "\n\r\n\r\n", U',', {}},
      {"two quotes", "\"\"\n", U',', {{""}}},
      {"delimiter alone", ",\n", U',', {{"", ""}}},
      {"blanks", "   \n", U',', {{"   "}}},
      {"simple", "a,b\nc,d\n", U',', {{"a", "b"}, {"c", "d"}}},
      {"last line kept", "a,b\nc", U',', {{"a", "b"}, {"c"}}},
      {"crlf", "a,b\r\nc\r\n", U',', {{"a", "b"}, {"c"}}},
      {"lone cr", "a\rb\r", U',', {{"a"}, {"b"}}},
      {"mixed ends", "a\nb\r\nc\rd", U',', {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"quoted specials", "\"x,y\r\nz\",\"q\"\"r\"\n", U',', {{"x,y\r\nz", "q\"r"}}},
      {"text after closing quote", "\"ab\"cd,e\n", U',', {{"abcd", "e"}}},
      {"quote mid field", "ab\"c,d\"e\n", U',', {{"abc,de"}}},
      {"unclosed quote", "a,\"bc\nde", U',', {{"a", "bc\nde"}}},
      {"bom stays", "\xEF\xBB\xBFh,i\n", U',', {{"\xEF\xBB\xBFh", "i"}}},
      {"semicolon", "a;b,c\n", U';', {{"a", "b,c"}}},
      {"non-ascii delimiter",
       "a\xC2\xA7"
       "b\xC2\xA7\n",
       U'\u00A7',
       {{"a", "b", ""}}},
      {"quote as delimiter", "a\"b\"c\n", U'"', {{"abc"}}},
      {"lf as delimiter", "a\nb", U'\n', {{"a", "b"}}},
      {"empty line dropped", "a\n\nb\n", U',', {{"a"}, {"b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sa::parse_csv(c.text, c.delim), c.want);
  }
}

TEST(ScriptCsv, DelimiterAndWriting) {
  EXPECT_EQ(sa::csv_delimiter_from(""), U',');
  EXPECT_EQ(sa::csv_delimiter_from(";x"), U';');
  EXPECT_EQ(sa::csv_delimiter_from("\xE2\x82\xAC!"), U'\u20AC');

  EXPECT_EQ(sa::quote_csv_field("", ","), "");
  EXPECT_EQ(sa::quote_csv_field(" a ", ","), " a ");
  EXPECT_EQ(sa::quote_csv_field("a,b", ","), "\"a,b\"");
  EXPECT_EQ(sa::quote_csv_field("say \"hi\"", ";"), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(sa::quote_csv_field("a\rb", ","), "\"a\rb\"");
  EXPECT_EQ(sa::quote_csv_field("a,b", ";"), "a,b");

  EXPECT_EQ(sa::write_csv_text({}, U','), "");
  const sa::CsvTable rows = {{"a", "", "x\ny"}, {"\xC2\xA7"}};
  EXPECT_EQ(sa::write_csv_text(rows, U','), "a,,\"x\ny\"\n\xC2\xA7\n");
  const std::string text = sa::write_csv_text(rows, U'\u00A7');
  EXPECT_EQ(text, "a\xC2\xA7\xC2\xA7\"x\ny\"\n\"\xC2\xA7\"\n");
  EXPECT_EQ(sa::parse_csv(text, U'\u00A7'), rows);
}

TEST(ScriptJson, ParseValuesAndNumbers) {
  using sa::JsonValue;
  EXPECT_EQ(sa::parse_json_text("null"), JsonValue{});
  EXPECT_EQ(sa::parse_json_text(" true\n"), JsonValue{true});
  EXPECT_EQ(sa::parse_json_text("-42"), JsonValue{std::int64_t{-42}});
  EXPECT_EQ(sa::parse_json_text("9223372036854775807"), JsonValue{std::numeric_limits<std::int64_t>::max()});
  EXPECT_EQ(sa::parse_json_text("-9223372036854775808"), JsonValue{std::numeric_limits<std::int64_t>::min()});
  EXPECT_EQ(sa::parse_json_text("9223372036854775808"), JsonValue{9223372036854775808.0});
  EXPECT_EQ(sa::parse_json_text("1.0"), JsonValue{1.0});
  EXPECT_EQ(sa::parse_json_text("2e3"), JsonValue{2000.0});
  EXPECT_EQ(sa::parse_json_text(R"("a\"\\\/\n\u00e4\ud83d\ude00")"),
            JsonValue{std::string("a\"\\/\n\xC3\xA4\xF0\x9F\x98\x80")});
  auto obj = sa::parse_json_text(R"({"b":1,"a":[null,1.5],"b":2})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(sa::write_json_text(*obj, false), R"({"a":[null,1.5],"b":2})");
}

TEST(ScriptJson, ReaderMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"[1,\n2]\n]", "trailing characters at line 3 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 1"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto r = sa::parse_json_text(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), want);
  }
}

TEST(ScriptJson, NestingLimit) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(sa::parse_json_text(ok));
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = sa::parse_json_text(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 128");
  std::string mixed;
  for (int i = 0; i < 64; ++i) mixed += "{\"k\":[";
  mixed += "1";
  for (int i = 0; i < 64; ++i) mixed += "]}";
  EXPECT_FALSE(sa::parse_json_text(mixed));  // 128 levels of objects and arrays
}

TEST(ScriptJson, WriterForms) {
  using sa::JsonArray;
  using sa::JsonObject;
  using sa::JsonValue;
  JsonObject inner{{"z", JsonValue{std::int64_t{1}}}, {"a", JsonValue{JsonArray{}}}};
  JsonObject top{{"b", JsonValue{inner}},
                 {"a", JsonValue{JsonArray{JsonValue{}, JsonValue{1.5}}}},
                 {"c", JsonValue{JsonObject{}}}};
  EXPECT_EQ(sa::write_json_text(JsonValue{top}, false), R"({"a":[null,1.5],"b":{"a":[],"z":1},"c":{}})");
  EXPECT_EQ(sa::write_json_text(JsonValue{top}, true),
            "{\n  \"a\": [\n    null,\n    1.5\n  ],\n  \"b\": {\n    \"a\": [],\n    \"z\": 1\n  },\n  \"c\": {}\n}");
  EXPECT_EQ(sa::write_json_text(JsonValue{JsonObject{}}, true), "{}");
  EXPECT_EQ(sa::write_json_text(JsonValue{std::nan("")}, false), "null");
  EXPECT_EQ(sa::write_json_text(JsonValue{std::string("\"\\\x01\t\xC3\xA4\x7F")}, false),
            "\"\\\"\\\\\\u0001\\t\xC3\xA4\x7F\"");

  const std::vector<std::pair<double, std::string>> floats = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {0.0, "0.0"},
      {123456.789, "123456.789"},
      {1.2345e30, "1.2345e30"},
  };
  for (const auto& [d, want] : floats) EXPECT_EQ(sa::format_json_double(d), want) << d;
}

// A value nested `depth` levels deep: one-element arrays or one-member maps
// around an empty array.
qv_rhai::Value nested_value(std::size_t depth, bool maps) {
  qv_rhai::Value v{qv_rhai::Array{}};
  for (std::size_t i = 0; i < depth; ++i) {
    if (maps) {
      qv_rhai::Map m;
      m.emplace("k", std::move(v));
      v = qv_rhai::Value(std::move(m));
    } else {
      qv_rhai::Array a;
      a.push_back(std::move(v));
      v = qv_rhai::Value(std::move(a));
    }
  }
  return v;
}

// Frees such a value level by level; the test must not rely on the
// interpreter's own freeing of deep values.
void drop_nested(qv_rhai::Value v) {
  while (true) {
    qv_rhai::Value inner;
    if (v.is_array() && !v.as_array().empty()) {
      inner = std::move(v.array_mut().front());
    } else if (v.is_map() && !v.as_map().empty()) {
      inner = std::move(v.map_mut().begin()->second);
    } else {
      return;
    }
    v = std::move(inner);
  }
}

TEST(ScriptJson, ScriptValuesOfAnyDepth) {
  constexpr std::size_t kDepth = 60000;
  struct Case {
    const char* name;
    bool maps;
    std::string open, close;
  };
  for (const auto& c : {Case{"arrays", false, "[", "]"}, Case{"maps", true, "{\"k\":", "}"}}) {
    SCOPED_TRACE(c.name);
    qv_rhai::Value v = nested_value(kDepth, c.maps);
    std::string want;
    for (std::size_t i = 0; i < kDepth; ++i) want += c.open;
    want += "[]";
    for (std::size_t i = 0; i < kDepth; ++i) want += c.close;
    EXPECT_EQ(sa::script_value_json(v, false), want);
    drop_nested(std::move(v));
  }
  // Reading stops at its nesting limit long before such depths.
  auto deep = sa::parse_json_text(std::string(kDepth, '[') + std::string(kDepth, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
  // Pretty output of a deep value grows with the square of the depth; its
  // layout is checked at a depth that keeps the text small.
  qv_rhai::Value v = nested_value(3, true);
  EXPECT_EQ(sa::script_value_json(v, true), "{\n  \"k\": {\n    \"k\": {\n      \"k\": []\n    }\n  }\n}");
}

TEST(ScriptJson, ScriptValueLayoutMatchesWriter) {
  using qv_rhai::Value;
  qv_rhai::Map inner{{"z", Value(std::int64_t{1})}, {"a", Value(qv_rhai::Array{})}, {"c", Value(U'\u00e4')}};
  qv_rhai::Map top{{"b", Value(inner)},
                   {"a", Value(qv_rhai::Array{Value(), Value(1.5), Value(std::nan("")), Value(true)})},
                   {"c", Value(qv_rhai::Map{})},
                   {"s", Value("\"\x01")}};
  sa::JsonObject jinner{{"z", sa::JsonValue{std::int64_t{1}}},
                        {"a", sa::JsonValue{sa::JsonArray{}}},
                        {"c", sa::JsonValue{std::string("\xC3\xA4")}}};
  sa::JsonObject jtop{
      {"b", sa::JsonValue{jinner}},
      {"a", sa::JsonValue{sa::JsonArray{sa::JsonValue{}, sa::JsonValue{1.5}, sa::JsonValue{}, sa::JsonValue{true}}}},
      {"c", sa::JsonValue{sa::JsonObject{}}},
      {"s", sa::JsonValue{std::string("\"\x01")}}};
  for (bool pretty : {false, true}) {
    EXPECT_EQ(sa::script_value_json(Value(top), pretty), sa::write_json_text(sa::JsonValue{jtop}, pretty)) << pretty;
  }
  EXPECT_EQ(sa::script_value_json(Value(), false), "null");
  EXPECT_EQ(sa::script_value_json(Value(std::int64_t{-7}), true), "-7");
}

class ScriptFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvane-script-files-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string p(const std::string& rel) const { return (dir_ / rel).string(); }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(ScriptFiles, ReadWriteAppend) {
  ASSERT_TRUE(sa::write_file_text(p("new/sub/a.txt"), "h\xC3\xA4\r\n"));
  EXPECT_EQ(sa::read_file_text(p("new/sub/a.txt")), "h\xC3\xA4\r\n");
  ASSERT_TRUE(sa::write_file_text(p("new/sub/a.txt"), "x"));
  EXPECT_EQ(slurp(p("new/sub/a.txt")), "x");

  EXPECT_TRUE(sa::append_file_text(p("empty.txt"), ""));
  EXPECT_TRUE(fs::exists(p("empty.txt")));
  EXPECT_EQ(fs::file_size(p("empty.txt")), 0u);
  ASSERT_TRUE(sa::append_file_text(p("empty.txt"), "1"));
  ASSERT_TRUE(sa::append_file_text(p("empty.txt"), "2"));
  EXPECT_EQ(slurp(p("empty.txt")), "12");

  auto missing_dir = sa::append_file_text(p("nodir/x.txt"), "a");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error(), "append_file " + p("nodir/x.txt") + ": No such file or directory (os error 2)");

  auto missing = sa::read_file_text(p("nope.txt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read_file " + p("nope.txt") + ": No such file or directory (os error 2)");

  ASSERT_TRUE(sa::write_file_text(p("latin1.txt"), "caf\xE9"));
  EXPECT_EQ(sa::read_file_text(p("latin1.txt")).error(),
            "read_file " + p("latin1.txt") + ": stream did not contain valid UTF-8");
  EXPECT_EQ(sa::read_csv_file(p("latin1.txt"), U',').error(),
            "read_csv " + p("latin1.txt") + ": stream did not contain valid UTF-8");

  const std::string nul = p("a") + std::string(1, '\0') + "b";
  EXPECT_EQ(sa::write_file_text(nul, "x").error(),
            "write_file " + nul + ": file name contained an unexpected NUL byte");
  EXPECT_EQ(sa::read_file_text(nul).error(), "read_file " + nul + ": file name contained an unexpected NUL byte");
  EXPECT_FALSE(sa::file_exists_at(nul));
  EXPECT_FALSE(fs::exists(p("a")));
}

// Only regular files are read, and none beyond the bound: a device, a FIFO
// without a writer or a directory is refused at once, a file over the bound
// before anything of it is read.
TEST_F(ScriptFiles, ReadsRegularFilesUpToTheBound) {
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
  fs::create_directories(p("dir"));
  for (const std::string& path : {std::string("/dev/zero"), p("fifo"), p("dir")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(sa::read_file_text(path).error(),
              "read_file " + path + ": not a regular file (only regular files are read)");
    EXPECT_EQ(sa::read_csv_file(path, U',').error(),
              "read_csv " + path + ": not a regular file (only regular files are read)");
  }
  // Sparse: a size over the bound costs no disk.
  for (std::uint64_t size : {sa::kMaxScriptReadBytes + 1, std::uint64_t(1) << 30}) {
    const std::string big = p("big-" + std::to_string(size));
    { std::ofstream(big) << ""; }
    fs::resize_file(big, size);
    EXPECT_EQ(sa::read_file_text(big).error(),
              "read_file " + big + ": file larger than 64 MiB (the most a script reads)");
    EXPECT_EQ(sa::read_csv_file(big, U',').error(),
              "read_csv " + big + ": file larger than 64 MiB (the most a script reads)");
  }
  const std::string at = p("at-bound");
  { std::ofstream(at) << ""; }
  fs::resize_file(at, sa::kMaxScriptReadBytes);
  auto whole = sa::read_file_text(at);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), sa::kMaxScriptReadBytes);
}

TEST_F(ScriptFiles, ExistsAndListDir) {
  fs::create_directories(p("d/sub"));
  std::ofstream(p("d/b.txt")) << "x";
  std::ofstream(p("d/.hidden")) << "x";
  std::ofstream(p("d/a")) << "x";
  fs::create_symlink(p("d/missing"), p("d/dangling"));
  EXPECT_TRUE(sa::file_exists_at(p("d")));
  EXPECT_TRUE(sa::file_exists_at(p("d/a")));
  EXPECT_FALSE(sa::file_exists_at(p("d/dangling")));
  EXPECT_FALSE(sa::file_exists_at(p("d/missing")));

  const std::string d = p("d");
  auto list = sa::list_dir_entries(d);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{d + "/.hidden", d + "/a", d + "/b.txt", d + "/dangling", d + "/sub"}));
  auto slash = sa::list_dir_entries(d + "/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->front(), d + "/.hidden");
  EXPECT_EQ(sa::list_dir_entries(p("d/sub"))->size(), 0u);

  auto file = sa::list_dir_entries(p("d/a"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "list_dir " + p("d/a") + ": Not a directory (os error 20)");
}

TEST_F(ScriptFiles, CsvRoundTrip) {
  const sa::CsvTable rows = {{"name", "note"}, {"Müller", "a;b"}, {"", "\"q\""}};
  ASSERT_TRUE(sa::write_csv_file(p("out/t.csv"), rows, U';'));
  EXPECT_EQ(slurp(p("out/t.csv")), "name;note\nMüller;\"a;b\"\n;\"\"\"q\"\"\"\n");
  EXPECT_EQ(sa::read_csv_file(p("out/t.csv"), U';'), rows);
  ASSERT_TRUE(sa::write_csv_file(p("out/t.csv"), {}, U','));
  EXPECT_EQ(slurp(p("out/t.csv")), "");
}

}  // namespace
