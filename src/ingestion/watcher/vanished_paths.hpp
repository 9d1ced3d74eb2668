// The paths the watcher found gone, handled a group at a time on a thread
// of their own (alive while any path waits): peers learn of the group's
// deletions in one write, then the index purges the group in a few
// transactions (db::purge_vanished_paths), so a thousand deletions cost a
// few writes, not several each, and a later group joins the next one
// instead of waiting behind the preparing threads. A purge that fails is
// tried again until it lands: the group whole when the disk is full or
// the database is held past the longest wait (any path would fail alike),
// else path by path.
//
// The queue has room for a bounded number of paths, and whoever offers one
// never waits: a path it has no room for stays with the caller, to be
// offered again. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace ingestion {

struct VanishedPath {
  std::string path;
  std::string db_path;
  std::function<void()> done;  // once its deletion is recorded and its records are gone
};

// Queues the path (taking it from `vanished`) and gives true, or gives false
// at once when the queue is full, leaving `vanished` as it was.
bool offer_vanished_path(VanishedPath& vanished);

// How many paths the queue holds at most (for tests of a full queue);
// the default without an argument.
void set_vanished_queue_room(std::size_t room = 0);

// Waits for the paths queued to be handled and joins the thread.
void end_vanished_thread();

}  // namespace ingestion
