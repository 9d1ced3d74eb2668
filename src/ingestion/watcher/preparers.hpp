// The threads that prepare files for the batch writer: as many as the cores
// the process may run on, shared by every walk, every watched change and
// every further pass a save asks for. A task runs a file's discovery and
// preparation and hands the result to the writer, then the thread takes the
// next task; the writer reports the outcome after its commit, so no
// preparing thread waits for a commit. What is in flight beyond the threads
// is bounded by the writer's room (its count of files and their bytes),
// where a preparing thread waits once that is full.
//
// Threads start as tasks come and end after a few idle seconds.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace ingestion {

using PreparationTask = std::function<void()>;

// Queues the task and returns at once. For callers that must never wait
// (the writer's thread reporting an outcome).
void post_preparation(PreparationTask task);

// Queues the task once fewer than a few tasks per thread wait, so that a
// walk of many files hands them over at the pace they are prepared and
// changes seen meanwhile are not queued behind the whole walk. Without any
// preparing thread to be had, the task runs on the caller's thread.
void post_preparation_when_room(PreparationTask task);

// post_preparation_when_room without the wait: false at once (the task
// left as it was) when it would have waited.
bool try_post_preparation(PreparationTask& task);

// Ends the preparing threads once the tasks queued are done, and joins
// them; later posts start threads again. Not after stop_storing, whose
// tasks never end.
void end_preparing_threads();

// For the process's stop, before stop_storing: the tasks queued are
// dropped (their files are indexed at the next start), later posts drop
// theirs, and the threads are joined once the task each is in ends, for up
// to `limit`: how many still run then.
std::size_t stop_preparing(std::chrono::milliseconds limit);

// Whether any task waits or is being run: a file on its way to the writer.
bool preparing_any();

// How many preparing threads run now.
std::size_t preparing_threads();

}  // namespace ingestion
