#include <atomic>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "../../fuzz/command_args.hpp"
#include "app_fixture.hpp"
#include "qv_app_lib/dispatcher.hpp"
#include "korvane_wait.hpp"

namespace qv_app_test {
namespace {

using DispatcherTest = AppTest;

// The first argument of every command that takes any, in decoding order.
const std::map<std::string, std::string> kFirstArgument = {
    {"open_project", "path"},
    {"create_project", "path"},
    {"set_config", "config"},
    {"save_anchor", "anchor"},
    {"delete_anchor", "name"},
    {"rename_anchor", "oldName"},
    {"restore_anchor", "name"},
    {"merge_anchor_into", "sourceAnchor"},
    {"add_anchor_image", "anchorName"},
    {"remove_anchor_image", "relativePath"},
    {"delete_anchor_sample", "anchorName"},
    {"extract_sample_as_anchor", "sourceAnchor"},
    {"crop_sample_in_place", "sampleRelativePath"},
    {"crop_capture_to_anchor", "captureRelativePath"},
    {"import_capture", "sourcePath"},
    {"get_anchor_reference_full", "anchorName"},
    {"read_image_data_url", "path"},
    {"test_anchor", "name"},
    {"move_to_anchor", "name"},
    {"start_capture_session", "anchorName"},
    {"start_recording_session", "anchorPrefix"},
    {"cleanup_recording_screenshots", "sessionId"},
    {"reprocess_recording", "sessionId"},
    {"read_script", "name"},
    {"save_script", "name"},
    {"delete_script", "name"},
    {"export_script", "targetPath"},
    {"read_text_from_path", "sourcePath"},
    {"run_script", "script"},
    {"get_log_lines", "since"},
};

TEST_F(DispatcherTest, EveryCommandWithAnEmptyPayload) {
  auto names = qv_app_lib::command_names();
  ASSERT_EQ(names.size(), 50u);
  for (const auto& name : names) {
    auto r = call(name, "{}");
    auto first = kFirstArgument.find(name);
    if (first != kFirstArgument.end()) {
      ASSERT_FALSE(r.has_value()) << name;
      EXPECT_EQ(r.error(), fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                       first->second, name, name, first->second));
    } else {
      // Reached the body: any answer but a decoding one.
      if (!r) {
        EXPECT_EQ(r.error().find("invalid args"), std::string::npos) << name << ": " << r.error();
      }
    }
  }
}

// The bridge fuzzer decodes every message as each command does: its list
// must be the command table, with the first arguments the bodies read.
TEST(FuzzCommandList, IsTheCommandTable) {
  std::vector<std::string> names;
  for (const auto& c : qv_app_fuzz::command_args()) {
    names.emplace_back(c.name);
    auto first = kFirstArgument.find(c.name);
    if (c.args.empty()) {
      EXPECT_EQ(first, kFirstArgument.end()) << c.name;
    } else {
      ASSERT_NE(first, kFirstArgument.end()) << c.name;
      EXPECT_EQ(first->second, c.args.front().key) << c.name;
    }
  }
  EXPECT_EQ(names, qv_app_lib::command_names());
}

TEST_F(DispatcherTest, UnknownNamesAreNotFound) {
  EXPECT_EQ(err("Bootstrap"), "Command Bootstrap not found");
  EXPECT_EQ(err("bootstrap "), "Command bootstrap  not found");
  EXPECT_EQ(err("plugin:window|close"), "Command plugin:window|close not found");
}

TEST_F(DispatcherTest, ArgumentTypesAndRanges) {
  struct Case {
    std::string cmd, args, error;
  };
  std::vector<Case> cases = {
      {"get_log_lines", R"({"since":-1})",
       "invalid args `since` for command `get_log_lines`: invalid value: integer `-1`, expected u64"},
      // Beyond the 64-bit range the JSON reader holds a number as a float; a
      // whole one is still an integer out of range.
      {"get_log_lines", R"({"since":18446744073709551616})",
       "invalid args `since` for command `get_log_lines`: invalid value: integer `18446744073709551616`, expected u64"},
      {"get_log_lines", R"({"since":-18446744073709551616})",
       "invalid args `since` for command `get_log_lines`: invalid value: integer `-18446744073709551616`, expected "
       "u64"},
      {"crop_sample_in_place", R"({"sampleRelativePath":"a.png","x":36893488147419103232})",
       "invalid args `x` for command `crop_sample_in_place`: invalid value: integer `36893488147419103232`, expected "
       "u32"},
      {"start_capture_session", R"({"anchorName":"a","countdownSeconds":18446744073709551616})",
       "invalid args `countdownSeconds` for command `start_capture_session`: invalid value: integer "
       "`18446744073709551616`, expected u32"},
      {"get_log_lines", R"({"since":1.5})",
       "invalid args `since` for command `get_log_lines`: invalid type: floating point `1.5`, expected u64"},
      {"get_log_lines", R"({"since":"5"})",
       "invalid args `since` for command `get_log_lines`: invalid type: string \"5\", expected u64"},
      {"crop_sample_in_place", R"({"sampleRelativePath":"a.png","x":4294967296})",
       "invalid args `x` for command `crop_sample_in_place`: invalid value: integer `4294967296`, expected u32"},
      // The crop rectangle is decoded after the names, as x, y, w, h: the first bad one is named.
      {"crop_sample_in_place", R"({"sampleRelativePath":"a.png","x":1,"y":2,"h":"4"})",
       "invalid args `w` for command `crop_sample_in_place`: command crop_sample_in_place missing required key w"},
      {"crop_capture_to_anchor", R"({"captureRelativePath":"c.png","x":-1,"y":2,"w":3,"h":4})",
       "invalid args `anchorName` for command `crop_capture_to_anchor`: command crop_capture_to_anchor missing "
       "required key anchorName"},
      {"crop_capture_to_anchor", R"({"captureRelativePath":"c.png","anchorName":"A","x":0,"y":0.5,"w":-3})",
       "invalid args `y` for command `crop_capture_to_anchor`: invalid type: floating point `0.5`, expected u32"},
      {"read_script", R"({"name":null})",
       "invalid args `name` for command `read_script`: invalid type: null, expected a string"},
      {"create_project", R"({})",
       "invalid args `path` for command `create_project`: command create_project missing required key path"},
      {"start_capture_session", R"({"anchor_name":"x"})",
       "invalid args `anchorName` for command `start_capture_session`: command start_capture_session missing "
       "required key anchorName"},
      {"set_config", R"({"config":{"screen_width":1}})",
       "invalid args `config` for command `set_config`: missing field `screen_height`"},
      {"set_config", R"({"config":{"screen_width":1,"screen_width":2,"screen_height":3}})",
       "invalid args `config` for command `set_config`: duplicate field `screen_width`"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.cmd, c.args), c.error) << c.cmd << " " << c.args;
  // Valid edge values reach the body.
  EXPECT_EQ(ok("get_log_lines", R"({"since":0,"state":1,"app":2})").front(), '[');
  EXPECT_EQ(err("start_recording_session", R"({"anchorPrefix":"x"})"), "kein Projekt geöffnet");
  EXPECT_EQ(err("read_script", R"({"name":""})"), "kein Projekt geöffnet");
}

TEST_F(DispatcherTest, ConfigRoundTrip) {
  EXPECT_EQ(ok("get_config"), R"({"screen_width":1920,"screen_height":1080,"recorder_crop_radius":100})");
  EXPECT_EQ(ok("set_config", R"({"config":{"screen_width":2560,"screen_height":1440}})"), "null");
  EXPECT_EQ(ok("get_config"), R"({"screen_width":2560,"screen_height":1440,"recorder_crop_radius":100})");
  EXPECT_EQ(ok("set_config", R"({"config":{"screen_width":0,"screen_height":1,"recorder_crop_radius":7}})"), "null");
  EXPECT_EQ(ok("get_config"), R"({"screen_width":0,"screen_height":1,"recorder_crop_radius":7})");
}

TEST_F(DispatcherTest, JsonInvokeAnswersParsedValues) {
  std::promise<qv_app_lib::CommandResult> p;
  app().invoke("get_config", nlohmann::json::object(), [&](qv_app_lib::CommandResult r) { p.set_value(r); });
  auto r = p.get_future().get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["screen_width"], 1920);
  std::promise<qv_app_lib::CommandResult> q;
  app().invoke("nope", nullptr, [&](qv_app_lib::CommandResult r2) { q.set_value(r2); });
  EXPECT_EQ(q.get_future().get().error(), "Command nope not found");
}

// The window's way in: arguments as a tree, the answer as the body's own
// text (field order kept, nothing parsed again); failures and unknown names
// as with the other entries.
TEST_F(DispatcherTest, TextAnswersAreTheBodysOwnText) {
  auto call_text = [&](const std::string& cmd, nlohmann::json args) {
    std::promise<qv_app_lib::TextResult> p;
    app().invoke_text_answer(cmd, std::move(args), [&](qv_app_lib::TextResult r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  };
  EXPECT_EQ(call_text("get_config", nlohmann::json::object()).value_or("failed"), ok("get_config"));
  open_new_project();
  ok("save_script", R"({"name":"b","content":"1"})");
  ok("save_script", R"({"name":"a","content":"2"})");
  EXPECT_EQ(call_text("list_scripts", nlohmann::json::object()).value_or("failed"), ok("list_scripts"));
  EXPECT_EQ(call_text("read_script", {{"name", "a"}}).value_or("failed"), "\"2\"");
  EXPECT_EQ(call_text("read_script", {{"name", "../x"}}).error(), "ungültiger Skript-Name");
  EXPECT_EQ(call_text("nope", nullptr).error(), "Command nope not found");
}

TEST_F(DispatcherTest, SessionBodiesCanBeSwappedIn) {
  qv_app_lib::Dispatcher d(std::make_shared<qv_app_lib::AppState>(fake_services()), shell_);
  EXPECT_TRUE(d.set_body("capture_screen", [](qv_app_lib::CommandContext&, const qv_app_lib::Args&) {
    return qv_app_lib::json_string("captures/x.png");
  }));
  EXPECT_FALSE(d.set_body("no_such", {}));
  std::promise<qv_app_lib::TextResult> p;
  ASSERT_TRUE(d.invoke_handler("capture_screen", qv_app_lib::Args("capture_screen", nlohmann::json::object()),
                               [&](qv_app_lib::TextResult r) { p.set_value(r); }));
  EXPECT_EQ(*p.get_future().get(), "\"captures/x.png\"");
}

}  // namespace
}  // namespace qv_app_test

namespace qv_app_test {
namespace {

// Calls from many threads at once: every call is answered exactly once.
TEST_F(DispatcherTest, ConcurrentCallsAreEachAnsweredOnce) {
  open_new_project();
  std::atomic<int> answers{0};
  std::atomic<int> errors{0};
  const std::vector<std::pair<std::string, std::string>> mix = {{"get_config", "{}"},
                                                                {"list_scripts", "{}"},
                                                                {"runtime_status", "{}"},
                                                                {"get_log_lines", R"({"since":0})"},
                                                                {"save_script", R"({"name":"s","content":"1"})"},
                                                                {"nope", "{}"},
                                                                {"read_script", "{}"},
                                                                {"list_anchors", "{}"}};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const auto& [cmd, args] = mix[(t + i) % mix.size()];
        app().invoke_text(cmd, args, [&](qv_app_lib::TextResult r) {
          answers.fetch_add(1);
          if (!r) errors.fetch_add(1);
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  for (korvane_test::Deadline limit; !limit.passed() && answers.load() < 400;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(answers.load(), 400);
  EXPECT_EQ(errors.load(), 100);  // "nope" and read_script without a name
}

}  // namespace
}  // namespace qv_app_test
