// The project runtime build: run log, capture backend, input backend chosen
// from the environment, matcher, anchors; and the restore-token files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "do_zave/anchors_file.hpp"
#include "do_zave/beneath.hpp"
#include "do_zave/files.hpp"
#include "qv_app_lib/commands.hpp"
#include "qv_app_lib/pending_input.hpp"
#include "qv_input_linux/portal.hpp"
#include "qv_input_linux/unavailable.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib {

namespace {
constexpr const char* kTarget = "qv_app_lib::commands";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string_view> env_view(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

void open_run_log(AppState& state, const fs::path& root) {
  fs::path path = root / "anchors" / "korvane.log";
  // Truncated at every build: reached beneath the project root only, so a
  // shared project whose log (or anchors/) is a link never empties a file
  // elsewhere.
  auto tree = do_zave::Beneath::open(root);
  // Read and written: its bound moves the newest part down (log_layer.cpp).
  auto fd = tree ? tree->open_write(fs::path("anchors") / "korvane.log", O_TRUNC | O_RDWR, 0666, true)
                 : std::unexpected(tree.error());
  if (!fd) {
    qv_log::warn(kTarget, "log-datei konnte nicht geöffnet werden",
                 {qv_log::field("error", fd.error().message()), qv_log::field("path", path.native())});
    return;
  }
  state.log_file->replace(fd->release());
  qv_log::info(kTarget, "log-datei geöffnet (pro Lauf überschrieben)", {qv_log::field("path", path.native())});
}

// An input that maps positions onto the desktop's monitors learns the
// screen from one capture, so a part of it that no input reaches is said
// then, not only at the first click.
void tell_screen_size(const qv_runtime::CaptureHandle& capture, qv_runtime::InputBackend& input) {
  if (!capture || input.geometry().text.empty()) return;
  if (auto frame = capture->capture_screen(0)) input.screen_size(frame->image.width, frame->image.height);
}

// The portal session of an earlier build, granted or still asked for:
// neither its ended worker (a failed thread, a shutdown) nor the fallback
// taken when the desktop refused counts, and then the desktop is asked again.
qv_runtime::InputHandle kept_portal_backend(AppState& state) {
  qv_runtime::InputHandle kept = state.kept_portal.get();
  if (!kept) return nullptr;
  const qv_runtime::InputHandle now = current_input(kept);
  if (!now) return kept;  // still asked for
  if (auto* portal = dynamic_cast<qv_input_linux::PortalBackend*>(now.get()); !portal || !portal->serving()) {
    state.kept_portal.set(nullptr);
    return nullptr;
  }
  return kept;
}

// uinput, or without it a backend that refuses each action with the reason.
qv_runtime::InputHandle uinput_or_none(const Services::MakeInput& make_uinput, const do_zave::AppConfig& config,
                                       const std::string& portal_error) {
  auto u = make_uinput(config.screen_width, config.screen_height);
  if (u) {
    qv_log::info(kTarget, "eingabe-backend: uinput (EV_ABS)");
    return std::move(*u);
  }
  // Without any input device the runtime still serves anchors, captures
  // and scripts; each input action fails with this reason.
  std::string reason = input_unavailable_reason(portal_error, u.error().message());
  qv_log::warn(kTarget, "eingabe nicht verfügbar — runtime ohne Maus und Tastatur", {qv_log::field("reason", reason)});
  return std::make_shared<qv_input_linux::UnavailableInput>(std::move(reason));
}

// How long a build waits for a desktop that answers at once (a granted
// token, no dialog) before it goes on with the input still asked for.
constexpr std::chrono::milliseconds kPortalAnswerGrace{1000};

// Asks the desktop for the RemoteDesktop session on a thread of its own: its
// permission dialog can stay open for minutes, and nothing (the page's
// saves behind a project switch, the page's start) waits for it. The
// runtime gets the session when it comes, or uinput when it does not.
std::shared_ptr<PendingInput> ask_for_portal_input(const Services& sv, const do_zave::AppConfig& config,
                                                   qv_runtime::CaptureHandle capture) {
  auto pending = std::make_shared<PendingInput>();
  auto ask = [weak = std::weak_ptr<PendingInput>(pending), start = sv.start_portal, make_uinput = sv.make_uinput,
              config, capture = std::move(capture), token = read_token(portal_token_path())]() mutable {
    qv_runtime::InputHandle backend;
    try {
      if (auto p = start(std::move(token), save_portal_token)) {
        qv_log::info(kTarget, "eingabe-backend: RemoteDesktop-Portal (Wayland, absolute Maus)");
        backend = std::move(*p);
        tell_screen_size(capture, *backend);  // as soon as it is granted
      } else {
        const std::string portal_error = p.error().message();
        qv_log::warn(kTarget,
                     "Portal-Eingabe nicht verfügbar — Fallback auf uinput (absolute Maus auf Wayland evtl. "
                     "ungenau)",
                     {qv_log::field("error", portal_error)});
        backend = uinput_or_none(make_uinput, config, portal_error);
      }
    } catch (const std::exception& e) {
      // Never left waiting: the runtime then says why it has no input.
      qv_log::error(kTarget, "eingabe-backend: anfrage an das Portal fehlgeschlagen",
                    {qv_log::field("error", e.what())});
      backend = std::make_shared<qv_input_linux::UnavailableInput>(
          fmt::format("Einrichtung der Eingabe fehlgeschlagen: {}", e.what()));
    }
    // A runtime that went meanwhile leaves the session to end here.
    if (auto still = weak.lock()) still->bind(std::move(backend));
  };
  // Shared, so that it is still whole when the thread cannot be made.
  auto task = std::make_shared<decltype(ask)>(std::move(ask));
  try {
    std::thread([task] { (*task)(); }).detach();
  } catch (const std::system_error&) {
    (*task)();
  }
  if (!pending->wait_bound(kPortalAnswerGrace)) {
    qv_log::info(kTarget, "eingabe-backend: RemoteDesktop-Portal — Freigabe im Dialog des Desktops ausstehend");
  }
  return pending;
}

}  // namespace

std::string input_unavailable_reason(std::string_view portal_error, std::string_view uinput_error) {
  // The user said no in the desktop's dialog: no set-up or new login mends
  // that, asking again does.
  if (portal_error.find("Cancelled") != std::string_view::npos) {
    return fmt::format("{} (uinput: {})", kInputDialogCancelled, uinput_error);
  }
  std::string portal = portal_error.empty()
                           ? std::string("kein RemoteDesktop-Portal (nur GNOME und KDE unter Wayland bieten es)")
                           : fmt::format("RemoteDesktop-Portal nicht verfügbar ({})", portal_error);
  return fmt::format(
      "{}; uinput init failed: {} — Abhilfe: scripts/setup-input-access.sh, dann ab- und wieder "
      "anmelden (README, Troubleshooting)",
      portal, uinput_error);
}

InputChoice choose_input_backend(std::optional<std::string_view> input_backend_env,
                                 std::optional<std::string_view> session_type_env) {
  std::string choice;
  if (input_backend_env && do_zave::is_valid_utf8(*input_backend_env)) choice = ascii_lower(*input_backend_env);
  bool wayland = session_type_env && do_zave::is_valid_utf8(*session_type_env) &&
                 ascii_lower(*session_type_env) == "wayland";
  if (choice == "tablet") return InputChoice::Tablet;
  if (choice == "portal" || (choice.empty() && wayland)) return InputChoice::Portal;
  return InputChoice::Uinput;
}

std::optional<std::string> read_token(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  auto text = do_zave::read_text_file(*path);
  if (!text) return std::nullopt;
  std::string t = trim_ws(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

std::expected<void, do_zave::IoError> write_token(const fs::path& path, std::string_view token) {
  if (path.has_parent_path()) (void)do_zave::create_dir_all(path.parent_path());
  // A new file of mode 0600 renamed over the old one: a crash never leaves a
  // torn token, and the secret is never readable by others (an old file's
  // looser bits go with it).
  return do_zave::write_file_atomic(path, token, 0600);
}

namespace {
void save_token(const std::optional<fs::path>& path, const std::string& token, const char* warning) {
  if (!path) return;
  if (auto w = write_token(*path, token); !w) {
    qv_log::warn(kTarget, warning, {qv_log::field("error", w.error().message())});
  }
}
}  // namespace

void save_portal_token(const std::string& token) {
  save_token(portal_token_path(), token, "portal restore-token speichern fehlgeschlagen");
}

void save_screencast_token(const std::string& token) {
  save_token(screencast_token_path(), token, "screencast restore-token speichern fehlgeschlagen");
}

VoidText init_project_runtime(AppState& state, const do_zave::Project& project, const do_zave::AppConfig& config) {
  fs::path anchors_dir = project.root / "anchors";
  const Services& sv = state.services;

  // Builds can overlap (bootstrap on the pool, open_project on the serial
  // lane). The project slot and the runtime slot are therefore looked at and
  // changed together, and only while this build's project is the open one:
  // no runtime ever stands beside another project.
  auto is_open = [&] { return state.project.value && paths_equal(state.project.value->root, project.root); };
  // Whatever happens below, a runtime of another project must not stay: it
  // would write its anchors into the project that is open now.
  auto drop_foreign_runtime = [&] {
    std::optional<qv_runtime::Runtime> old;
    {
      std::scoped_lock lock(state.project.mutex, state.runtime.mutex);
      if (is_open() && state.runtime.value && !paths_equal(state.runtime.value->anchors_dir(), anchors_dir)) {
        old = std::move(state.runtime.value);
        state.runtime.value.reset();
      }
    }
  };

  // A folder moved or removed since the project was opened gets nothing:
  // neither a run log nor a runtime over what stands at its path now.
  if (auto lost = project_lost(state)) return std::unexpected(*lost);
  open_run_log(state, project.root);
  // A screenshot of the runtime that works corrects a probe that timed out.
  qv_runtime::CaptureHandle capture = capture_noting_success(state, sv.make_capture());

  InputChoice choice = choose_input_backend(env_view("QV_INPUT_BACKEND"), env_view("XDG_SESSION_TYPE"));
  // Another choice ends the granted session (once no runtime uses it).
  if (choice != InputChoice::Portal) state.kept_portal.set(nullptr);
  qv_runtime::InputHandle input;
  if (choice == InputChoice::Tablet) {
    auto t = sv.make_tablet(config.screen_width, config.screen_height);
    if (t) {
      qv_log::info(kTarget, "eingabe-backend: virtuelles Tablett (absolute Maus, kein Portal)");
      input = std::move(*t);
    } else {
      qv_log::warn(kTarget, "Tablett-Backend fehlgeschlagen — Fallback auf Auto-Wahl",
                   {qv_log::field("error", t.error().message())});
    }
  } else if (choice == InputChoice::Portal) {
    if (auto kept = kept_portal_backend(state)) {
      const bool granted = current_input(kept) != nullptr;
      qv_log::info(kTarget,
                   granted ? "eingabe-backend: RemoteDesktop-Portal (Wayland, absolute Maus)"
                           : "eingabe-backend: RemoteDesktop-Portal — Freigabe im Dialog des Desktops ausstehend",
                   {qv_log::field("session", std::string("weiterverwendet"))});
      input = std::move(kept);
    } else {
      input = ask_for_portal_input(sv, config, capture);
      state.kept_portal.set(input);
    }
  }
  if (!input) input = uinput_or_none(sv.make_uinput, config, "");

  // A session still asked for learns it when it is granted.
  if (!dynamic_cast<PendingInput*>(input.get())) tell_screen_size(capture, *input);

  qv_runtime::MatcherHandle matcher = sv.make_matcher();
  qv_runtime::Runtime runtime(capture, input, matcher, anchors_dir,
                              sv.runtime_clock ? sv.runtime_clock : qv_runtime::real_clock());

  fs::path toml = anchors_dir / "anchors.toml";
  // Read beneath the project root, a regular file of bounded size: a link
  // (to /dev/zero, say) or a FIFO there is refused instead of followed.
  auto tree = do_zave::Beneath::open(project.root);
  auto file = tree
                  ? do_zave::parse_anchor_file(*tree, fs::path("anchors") / "anchors.toml")
                  : std::unexpected(do_zave::AnchorFileError{do_zave::AnchorFileError::Kind::Io, tree.error(), {}, {}});
  if (!file && file.error().kind == do_zave::AnchorFileError::Kind::Io && file.error().io.code == ENOENT) {
    qv_log::info(kTarget, "anchor toml existiert noch nicht — leere Registry", {qv_log::field("path", toml.native())});
  } else if (!file) {
    drop_foreign_runtime();
    return std::unexpected(fmt::format("anchor toml load: {}",
                                       do_zave::anchor_file_error_to_core(file.error()).message()));
  } else {
    runtime.load_anchors(std::move(*file));
    qv_log::info(kTarget, "anchor toml geladen", {qv_log::field("path", toml.native())});
  }

  std::optional<qv_runtime::Runtime> old;
  {
    std::scoped_lock lock(state.project.mutex, state.runtime.mutex);
    if (!is_open()) {
      qv_log::warn(kTarget, "runtime verworfen — inzwischen ist ein anderes Projekt geöffnet",
                   {qv_log::field("project", project.meta.name)});
      return std::unexpected(std::string("runtime verworfen: inzwischen ist ein anderes Projekt geöffnet"));
    }
    old = std::exchange(state.runtime.value, std::move(runtime));
  }
  old.reset();
  qv_log::info(kTarget, "runtime bereit", {qv_log::field("project", project.meta.name)});
  return {};
}

}  // namespace qv_app_lib
