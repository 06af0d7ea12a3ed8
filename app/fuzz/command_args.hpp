#pragma once
// Every command's arguments as its body decodes them, in decoding order: the
// bridge fuzzer decodes each message as each command would. The dispatcher's
// tests hold this list against the command table.

#include <vector>

namespace qv_app_fuzz {

enum class Kind { Str, U32, OptU32, U64, Config, Anchor };

struct ArgSpec {
  const char* key;
  Kind kind;
};

struct CommandArgs {
  const char* name;
  std::vector<ArgSpec> args;
};

inline const std::vector<CommandArgs>& command_args() {
  using K = Kind;
  static const std::vector<CommandArgs> table = {
      {"bootstrap", {}},
      {"list_recent_projects", {}},
      {"current_project", {}},
      {"open_project", {{"path", K::Str}}},
      {"create_project", {{"path", K::Str}, {"name", K::Str}}},
      {"reinit_runtime", {}},
      {"get_config", {}},
      {"set_config", {{"config", K::Config}}},
      {"runtime_status", {}},
      {"get_capture_capability", {}},
      {"get_hotkey_keys", {}},
      {"list_anchors", {}},
      {"save_anchor", {{"anchor", K::Anchor}}},
      {"delete_anchor", {{"name", K::Str}}},
      {"rename_anchor", {{"oldName", K::Str}, {"newName", K::Str}}},
      {"restore_anchor", {{"name", K::Str}, {"anchor", K::Anchor}}},
      {"merge_anchor_into", {{"sourceAnchor", K::Str}, {"targetAnchor", K::Str}}},
      {"add_anchor_image", {{"anchorName", K::Str}, {"sourcePath", K::Str}}},
      {"remove_anchor_image", {{"relativePath", K::Str}}},
      {"delete_anchor_sample", {{"anchorName", K::Str}, {"sampleFile", K::Str}}},
      {"extract_sample_as_anchor",
       {{"sourceAnchor", K::Str}, {"sampleRelativePath", K::Str}, {"newAnchorName", K::Str}}},
      {"crop_sample_in_place",
       {{"sampleRelativePath", K::Str}, {"x", K::U32}, {"y", K::U32}, {"w", K::U32}, {"h", K::U32}}},
      {"crop_capture_to_anchor",
       {{"captureRelativePath", K::Str},
        {"anchorName", K::Str},
        {"x", K::U32},
        {"y", K::U32},
        {"w", K::U32},
        {"h", K::U32}}},
      {"import_capture", {{"sourcePath", K::Str}}},
      {"get_anchor_reference_full", {{"anchorName", K::Str}}},
      {"read_image_data_url", {{"path", K::Str}}},
      {"test_anchor", {{"name", K::Str}}},
      {"move_to_anchor", {{"name", K::Str}}},
      {"capture_screen_hidden", {}},
      {"get_match_telemetry", {}},
      {"get_match_events", {}},
      {"reset_match_telemetry", {}},
      {"capture_screen", {}},
      {"start_capture_session", {{"anchorName", K::Str}, {"countdownSeconds", K::OptU32}}},
      {"cancel_capture_session", {}},
      {"start_recording_session", {{"anchorPrefix", K::Str}}},
      {"cancel_recording_session", {}},
      {"cleanup_recording_screenshots", {{"sessionId", K::Str}}},
      {"reprocess_recording", {{"sessionId", K::Str}}},
      {"list_scripts", {}},
      {"read_script", {{"name", K::Str}}},
      {"save_script", {{"name", K::Str}, {"content", K::Str}}},
      {"delete_script", {{"name", K::Str}}},
      {"export_script", {{"targetPath", K::Str}, {"content", K::Str}}},
      {"read_text_from_path", {{"sourcePath", K::Str}}},
      {"run_script", {{"script", K::Str}}},
      {"stop_script", {}},
      {"get_script_run", {}},
      {"get_log_lines", {{"since", K::U64}}},
      {"clear_logs", {}},
  };
  return table;
}

}  // namespace qv_app_fuzz
