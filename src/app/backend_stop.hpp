// The back end's stop at the end of the process, shared by the window and
// the service (which first ends the threads that start its parts). Every
// part that writes or serves ends before the last turn of the write gate,
// and each part ends before what it still uses:
//   1. the watcher (no new file starts)   2. the connector and the
//   connector-off notice   3. tool calls that outlived the connector
//   4. desktop notifications   5. the shared runtime (device sync's start,
//   the retirement monitor, the window's commands)   6. the pools those hand
//   blocking work to   7. device sync   8. recurrence maintenance
//   9. the retried writes, the file preparation (what waits is dropped, to
//   be indexed at the next start) and the writer (the batch in hand commits)
//   10. the reader host and the reaper of children   11. the last turn of the
//   write gate, and the write-ahead log folded in   12. the database's
//   connections closed.
// A part that hangs holds its step no longer than that step's bound; the
// stop says so on the console and goes on without it.
#pragma once

#include "app/application.hpp"

namespace app {

void stop_backend(Application& app);

}  // namespace app
