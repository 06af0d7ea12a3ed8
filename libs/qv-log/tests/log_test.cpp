#include <cstdlib>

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
    ::testing::Values(
        FilterCase{"info", Level::Info, "qv_runtime", true}, FilterCase{"info", Level::Debug, "qv_runtime", false},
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

}  // namespace
