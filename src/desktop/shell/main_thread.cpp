/*
 * Queues the work as a one-shot source on GLib's default context; the source owns the heap copy of
 * the work and deletes it when it is removed.
 */
#include "desktop/shell/main_thread.hpp"

#include <glib.h>

namespace desktop::shell {

void run_on_main_thread(std::function<void()> work) {
  using Work = std::function<void()>;
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, which would let a busy loop hold the work back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Work(std::move(work)), +[](gpointer data) { delete static_cast<Work*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace desktop::shell
