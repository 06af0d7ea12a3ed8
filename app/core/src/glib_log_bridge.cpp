// GLib's structured log records (GTK, WebKitGTK, GIO) into the same pipeline,
// so they pass the same filter and reach the console, the ring and the run log.
#include <glib.h>

#include <mutex>
#include <string>

#include "qv_app_lib/app.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib {

namespace {

GLogWriterOutput writer(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  qv_log::Level level = qv_log::Level::Info;
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    level = qv_log::Level::Error;
  } else if (flags & G_LOG_LEVEL_WARNING) {
    level = qv_log::Level::Warn;
  } else if (flags & G_LOG_LEVEL_DEBUG) {
    level = qv_log::Level::Debug;
  }
  std::string message, domain, file, line;
  auto text = [](const GLogField& f) {
    return f.length < 0 ? std::string(static_cast<const char*>(f.value))
                        : std::string(static_cast<const char*>(f.value), static_cast<std::size_t>(f.length));
  };
  for (gsize i = 0; i < n_fields; ++i) {
    std::string key = fields[i].key;
    if (key == "MESSAGE") message = text(fields[i]);
    else if (key == "GLIB_DOMAIN") domain = text(fields[i]);
    else if (key == "CODE_FILE") file = text(fields[i]);
    else if (key == "CODE_LINE") line = text(fields[i]);
  }
  std::string target = domain.empty() ? std::string("glib") : domain;
  if (qv_log::enabled(level, target)) {
    std::vector<qv_log::Field> out = {qv_log::field("log.target", target)};
    if (!file.empty()) out.push_back(qv_log::field("log.file", file));
    if (!line.empty()) out.push_back(qv_log::field("log.line", line));
    qv_log::emit(qv_log::Record{level, target, message, std::move(out)});
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_glib_log_bridge() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(writer, nullptr, nullptr); });
}

}  // namespace qv_app_lib
