#include "qv_shell/main_loop.hpp"

#include <glib.h>

#include <cstdio>
#include <exception>
#include <utility>

namespace qv_shell {
namespace {

// Runs a heap-allocated std::function once on the default main context.
gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  try {
    (*task)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane: task on the main loop failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "korvane: task on the main loop failed\n");
  }
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void queue_on_main(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new std::function<void()>(std::move(task)), delete_task);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void invoke_on_main(std::function<void()> task) {
  g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, run_task,
                             new std::function<void()>(std::move(task)), delete_task);
}

}  // namespace qv_shell
