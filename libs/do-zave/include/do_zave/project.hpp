#pragma once
// A project directory, its project.toml, the recent-projects list and the
// in-memory application configuration.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "do_zave/serialize.hpp"

namespace do_zave {

// The content of project.toml.
struct ProjectMeta {
  std::string name;
  friend bool operator==(const ProjectMeta&, const ProjectMeta&) = default;
};

// An open project. `root` is kept exactly as given (never made absolute).
struct Project {
  std::filesystem::path root;
  ProjectMeta meta;
  friend bool operator==(const Project&, const Project&) = default;
};

// The content of recents.toml, most recent first (the caller keeps it so).
struct RecentProjects {
  std::vector<std::filesystem::path> paths;
  friend bool operator==(const RecentProjects&, const RecentProjects&) = default;
};

// Held in memory only; every start begins with these defaults.
struct AppConfig {
  std::uint32_t screen_width = 1920;
  std::uint32_t screen_height = 1080;
  std::uint32_t recorder_crop_radius = 100;
  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// Failure of a project-directory operation. The shown text is the message,
// or the cause's text for errors that have no message of their own.
struct ProjectError {
  std::string message;  // "read …", "parse …", "create root …", or empty
  std::string cause;    // the underlying I/O or reader error's text
  std::string text() const { return message.empty() ? cause : message; }
  // "message: cause" (or the cause alone), for logs.
  std::string chain() const { return message.empty() ? cause : message + ": " + cause; }
};

// <root>/anchors/anchors.toml; touches nothing.
std::filesystem::path anchors_toml_path(const std::filesystem::path& root);
inline std::filesystem::path anchors_toml_path(const Project& p) { return anchors_toml_path(p.root); }

// The most of project.toml that is read (it holds the project's name).
inline constexpr std::uint64_t kMaxProjectFileBytes = std::uint64_t(1) << 20;
// Opens an existing project: reads and parses <root>/project.toml first
// ("read {path}" / "parse {path}"; a regular file below the root reached
// with no link followed, at most kMaxProjectFileBytes long), and only then
// creates anchors, anchors/captures, scripts and logs, ignoring failures there.
std::expected<Project, ProjectError> open_project_dir(const std::filesystem::path& root);

// Creates (or re-creates) a project: the root ("create root {root}"), the
// four directories (the first I/O error as is), then project.toml. Existing
// files other than project.toml are kept; nothing is rolled back.
std::expected<Project, ProjectError> create_project_dir(const std::filesystem::path& root, std::string name);

// Writes <root>/project.toml from `meta` (replaced atomically).
std::expected<void, ProjectError> write_project_toml(const Project& project);

// The first path whose project.toml is a regular file (symlinks followed);
// errors count as "not there".
std::optional<std::filesystem::path> first_existing_project(const std::vector<std::filesystem::path>& paths);

// name = "…"\n
std::expected<std::string, SerializeError> project_meta_to_toml_string(const ProjectMeta& meta);
// Any TOML document with `name` as a string; other keys are ignored.
std::expected<ProjectMeta, DeserializeError> project_meta_from_toml(std::string_view text);

// paths = [] / paths = ["a"] / one path a line with a trailing comma.
std::expected<std::string, SerializeError> recent_projects_to_toml_string(const RecentProjects& recents);
// Any TOML document with `paths` as an array of strings.
std::expected<RecentProjects, DeserializeError> recent_projects_from_toml(std::string_view text);
// The caller writes these texts with write_file_atomic (files.hpp).

}  // namespace do_zave
