// Running a parser we cannot trust with hostile input in a short-lived child
// process (forked, not executed anew), so that what it does to memory stays
// there: a buffer overrun, a leak, endless allocation or a loop ends the
// child, not the service. The child works on its copy of the process and
// hands back bytes through a pipe; it is limited in the address space it may
// add to what it inherited (except under the sanitizers, whose shadow memory
// needs it), in processor time and, by the parent, in wall-clock time and in
// how much it may send. It ends with _exit, so nothing of the parent (its
// buffers, its exit handlers) runs twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "common/result.hpp"

namespace ingestion {

struct IsolationLimits {
  std::size_t address_space_bytes = std::size_t{2} << 30;
  std::chrono::seconds cpu_time{60};
  std::chrono::seconds wall_time{90};
  std::size_t reply_bytes = std::size_t{512} << 20;
};

// What `work` returned in the child, or why there is nothing: the child was
// ended by a signal (a crash, or a limit), exited with a failure (an
// exception escaped `work`), ran out of time, or sent too much. The error is
// a sentence for a log line.
common::Result<std::string, std::string> run_isolated(const std::function<std::string()>& work,
                                                      const IsolationLimits& limits = {});

}  // namespace ingestion
