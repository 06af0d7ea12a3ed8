#include <cstdint>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "qv_log/log.hpp"

using qv_log::Filter;
using qv_log::Level;

namespace {

struct FilterCase {
  const char* spec;
  Level level;
  const char* target;
  bool expected;
};

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, AdmitsByLevelAndTargetPrefix) {
  const auto& c = GetParam();
  auto f = Filter::parse(c.spec);
  ASSERT_TRUE(f.has_value()) << c.spec;
  EXPECT_EQ(f->enabled(c.level, c.target), c.expected) << c.spec << " / " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Specs, FilterTable,
    ::testing::Values(FilterCase{"info", Level::Info, "qv_runtime", true},
                      FilterCase{"info", Level::Debug, "qv_runtime", false},
                      FilterCase{"debug", Level::Debug, "anything::at::all", true},
                      FilterCase{"qv_runtime=debug", Level::Debug, "qv_runtime::script_api", true},
                      FilterCase{"qv_runtime=debug", Level::Debug, "qv_runtime", true},
                      FilterCase{"qv_runtime=debug", Level::Debug, "qv_app_lib::commands", false},
                      FilterCase{"qv_runtime=debug", Level::Debug, "qv_runtime_extra", false},
                      FilterCase{"info,qv_match=trace", Level::Trace, "qv_match::strategies", true},
                      FilterCase{"info,qv_match=trace", Level::Debug, "qv_runtime", false},
                      FilterCase{"info,qv_match=trace", Level::Info, "qv_runtime", true},
                      FilterCase{"debug,qv_match::strategies=warn", Level::Info, "qv_match::strategies", false},
                      FilterCase{"debug,qv_match::strategies=warn", Level::Debug, "qv_match", true},
                      FilterCase{"WARN", Level::Warn, "x", true}, FilterCase{"off", Level::Error, "x", false},
                      FilterCase{"info,qv_capture_linux=off", Level::Error, "qv_capture_linux::screencast", false}));

TEST(Filter, UnparsableAndEmptySpecsAreRejected) {
  EXPECT_FALSE(Filter::parse("").has_value());
  EXPECT_FALSE(Filter::parse("verbose-ish=loud").has_value());
  EXPECT_FALSE(Filter::parse("qv_runtime=chatty").has_value());
}

TEST(Filter, EnvironmentFallsBackToInfo) {
  for (const char* spec : {"", "not a filter!", "a=b=c"}) {
    setenv("QV_LOG", spec, 1);
    Filter f = Filter::from_env();
    EXPECT_TRUE(f.enabled(Level::Info, "qv_runtime")) << spec;
    EXPECT_FALSE(f.enabled(Level::Debug, "qv_runtime")) << spec;
  }
  unsetenv("QV_LOG");
  EXPECT_TRUE(Filter::from_env().enabled(Level::Info, "x"));
  EXPECT_FALSE(Filter::from_env().enabled(Level::Debug, "x"));
  setenv("QV_LOG", "qv_runtime=debug", 1);
  Filter f = Filter::from_env();
  EXPECT_TRUE(f.enabled(Level::Debug, "qv_runtime::script_api"));
  EXPECT_FALSE(f.enabled(Level::Debug, "qv_app_lib::commands"));
  unsetenv("QV_LOG");
}

TEST(Sinks, CaptureSeesOnlyAdmittedRecordsWithFields) {
  qv_log::ScopedCapture cap("qv_runtime=debug,info");
  qv_log::debug("qv_runtime::script_api", "seen", {qv_log::field("n", 3), qv_log::debug_field("s", "a\"b")});
  qv_log::debug("qv_app_lib::commands", "hidden");
  qv_log::info("qv_app_lib::commands", "shown");
  auto recs = cap.sink().records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "seen");
  EXPECT_EQ(qv_log::format_message_with_fields(recs[0]), "seen n=3 s=\"a\\\"b\"");
  EXPECT_EQ(recs[1].target, "qv_app_lib::commands");
  EXPECT_TRUE(qv_log::enabled(Level::Debug, "qv_runtime"));
  EXPECT_FALSE(qv_log::enabled(Level::Debug, "qv_match"));
}


TEST(Fields, FloatsAreWrittenAsWidenedShortestDoubles) {
  struct Case {
    qv_log::Field field;
    const char* text;
  };
  const Case cases[] = {
      {qv_log::field("f", 0.85f), "0.8500000238418579"},
      {qv_log::field("f", 1.0f), "1.0"},
      {qv_log::field("f", 0.5f), "0.5"},
      {qv_log::field("d", 0.85), "0.85"},
      {qv_log::field("d", 1.0), "1.0"},
      {qv_log::field("d", -2.0), "-2.0"},
      {qv_log::field("d", -0.0), "-0.0"},
      {qv_log::field("d", 0.0), "0.0"},
      {qv_log::field("d", 1234.5), "1234.5"},
      {qv_log::field("d", 0.0001), "0.0001"},
      {qv_log::field("d", 1.5e-7), "1.5e-7"},
      {qv_log::field("d", 1e16), "1e16"},
      {qv_log::field("d", 9999999999999998.0), "9999999999999998.0"},
      {qv_log::field("d", -2.5e300), "-2.5e300"},
      {qv_log::field("d", std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {qv_log::field("f", std::numeric_limits<float>::infinity()), "inf"},
      {qv_log::field("d", -std::numeric_limits<double>::infinity()), "-inf"},
      // Other kinds are written as before.
      {qv_log::field("i", 42), "42"},
      {qv_log::field("u", std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {qv_log::field("b", true), "true"},
      {qv_log::field("s", std::string("0.85")), "0.85"},
      {qv_log::field("c", "text"), "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.field.value, c.text) << c.field.name << " " << c.text;
  qv_log::ScopedCapture cap("info");
  qv_log::info("qv_match", "ergebnis", {qv_log::field("strategy", "GrayscaleNcc"), qv_log::field("score", 0.85f)});
  auto recs = cap.sink().records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(qv_log::format_message_with_fields(recs[0]), "ergebnis strategy=GrayscaleNcc score=0.8500000238418579");
}

}  // namespace
