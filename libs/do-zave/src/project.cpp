#include "do_zave/project.hpp"

#include <fcntl.h>
#include <sys/stat.h>


#include <fmt/format.h>

#include "do_zave/beneath.hpp"
#include "do_zave/files.hpp"
#include "toml_support.hpp"

namespace do_zave {
namespace fs = std::filesystem;

namespace {

const char* const kSubdirs[] = {"anchors", "anchors/captures", "scripts", "logs"};

}  // namespace

fs::path anchors_toml_path(const fs::path& root) { return root / "anchors" / "anchors.toml"; }

std::expected<Project, ProjectError> open_project_dir(const fs::path& root) {
  const fs::path file = root / "project.toml";
  // Read beneath the root like every other project file: a link there is
  // refused, a FIFO never blocks the open, a huge file is not taken in. The
  // folder is the one the user picks now, whatever was pinned at its path.
  auto tree = Beneath::open_unpinned(root);
  auto text = tree ? tree->read_text("project.toml", kMaxProjectFileBytes) : std::unexpected(tree.error());
  if (!text) return std::unexpected(ProjectError{"read " + file.string(), text.error().message()});
  auto meta = project_meta_from_toml(*text);
  if (!meta) return std::unexpected(ProjectError{"parse " + file.string(), meta.error().message});
  // Only a readable project gets its directories back; failures here do not
  // stop the open (a read-only project is still usable for running scripts).
  // They are made beneath the root only: a link (anchors -> elsewhere) gets
  // nothing created behind it.
  for (const char* sub : kSubdirs) (void)tree->dir(sub, true);
  return Project{root, std::move(*meta)};
}

std::expected<Project, ProjectError> create_project_dir(const fs::path& root, std::string name) {
  Project project{root, ProjectMeta{std::move(name)}};
  if (auto r = create_dir_all(root); !r) {
    return std::unexpected(ProjectError{"create root " + root.string(), r.error().message()});
  }
  auto tree = Beneath::open_unpinned(root);
  if (!tree) return std::unexpected(ProjectError{"create root " + root.string(), tree.error().message()});
  // A link anywhere in the layout is refused before anything is made, so a
  // refused create leaves the folder as it was.
  for (const char* sub : kSubdirs) {
    if (auto d = tree->dir(sub); !d && is_link_refusal(d.error())) {
      return std::unexpected(ProjectError{"", d.error().message()});
    }
  }
  if (auto p = tree->parent("project.toml"); p) {
    struct stat st {};
    if (::fstatat(p->first.get(), p->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(ProjectError{"", link_refused(root / "project.toml").message()});
    }
  }
  for (const char* sub : kSubdirs) {
    if (auto r = tree->dir(sub, true); !r) return std::unexpected(ProjectError{"", r.error().message()});
  }
  auto text = project_meta_to_toml_string(project.meta);
  if (!text) return std::unexpected(ProjectError{"", text.error().message});
  if (auto w = tree->write_atomic("project.toml", *text); !w)
    return std::unexpected(ProjectError{"", w.error().message()});
  return project;
}

std::expected<void, ProjectError> write_project_toml(const Project& project) {
  auto text = project_meta_to_toml_string(project.meta);
  if (!text) return std::unexpected(ProjectError{"", text.error().message});
  auto tree = Beneath::open(project.root);
  if (!tree) return std::unexpected(ProjectError{"", tree.error().message()});
  auto w = tree->write_atomic("project.toml", *text);
  if (!w) return std::unexpected(ProjectError{"", w.error().message()});
  return {};
}

std::optional<fs::path> first_existing_project(const std::vector<fs::path>& paths) {
  for (const fs::path& p : paths) {
    if (contains_nul(p.native())) continue;
    struct stat st {};
    if (::stat((p / "project.toml").c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  return std::nullopt;
}

std::expected<std::string, SerializeError> project_meta_to_toml_string(const ProjectMeta& meta) {
  if (!is_valid_utf8(meta.name)) return std::unexpected(invalid_utf8_name_error());
  return "name = " + detail::toml_quote(meta.name) + "\n";
}

std::expected<ProjectMeta, DeserializeError> project_meta_from_toml(std::string_view text) {
  auto doc = detail::parse_toml_document(text);
  if (!doc) return std::unexpected(DeserializeError{std::move(doc.error())});
  const toml::node* name = doc->get("name");
  if (name == nullptr) return std::unexpected(DeserializeError{"missing field `name`"});
  auto value = detail::read_toml_string(*name);
  if (!value) return std::unexpected(DeserializeError{detail::render_toml_error(text, value.error())});
  return ProjectMeta{std::move(*value)};
}

std::expected<std::string, SerializeError> recent_projects_to_toml_string(const RecentProjects& recents) {
  std::vector<std::string> items;
  items.reserve(recents.paths.size());
  for (const fs::path& p : recents.paths) {
    if (!is_valid_utf8(p.native())) return std::unexpected(invalid_utf8_path_error());
    items.push_back(detail::toml_quote(p.native()));
  }
  return "paths = " + detail::toml_array(items) + "\n";
}

std::expected<RecentProjects, DeserializeError> recent_projects_from_toml(std::string_view text) {
  auto doc = detail::parse_toml_document(text);
  if (!doc) return std::unexpected(DeserializeError{std::move(doc.error())});
  const toml::node* paths = doc->get("paths");
  if (paths == nullptr) return std::unexpected(DeserializeError{"missing field `paths`"});
  auto list = detail::read_toml_seq<fs::path>(*paths, detail::read_toml_path);
  if (!list) return std::unexpected(DeserializeError{detail::render_toml_error(text, list.error())});
  return RecentProjects{std::move(*list)};
}

}  // namespace do_zave
