// A small process of the program's own that forks the isolated readers, so
// that a page or workbook is parsed in a copy of that process rather than a
// copy of the service with its threads and heap. The host is the program
// started anew with "--reader-host FD": it holds nothing but the program's
// code, takes requests on the socket FD (a task, its limits, and three
// descriptors: the input, the pipe for the reply, the pipe for the reader's
// pid and end), forks a reader for each, ends a reader that outlives its
// wall-clock time, and reports how each ended. It holds no descriptor of
// the service but its socket, ends when the service hangs up (taking none
// of the requests left queued) and dies with the service even when stopped;
// its readers die with it. A host that loses a request or does not answer
// in time is killed and replaced, and the page read again.
//
// Thread-safety: run_in_reader_host may be called from any thread at once.
#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"
#include "ingestion/extract/isolated_reader.hpp"

namespace ingestion {

// From now on readers are forked from a host started from `program` (which
// must answer reader_host_main), started at the first reader needed and
// again after it is gone. An empty `program` turns the host off: the host
// ends, and so does the thread that starts hosts.
void use_reader_host(const std::string& program);

// The host's whole life when argv asks for it ("--reader-host FD"): returns
// its exit code; otherwise nothing, and the program goes on as itself.
std::optional<int> reader_host_main(int argc, char** argv);

// What the reader said through the host, or nothing when there is no host
// to ask (none chosen, it could not be started, or one host after another
// failed the page): the caller then forks the reader itself.
std::optional<common::Result<std::string, std::string>> run_in_reader_host(IsolatedTask task, const std::string& input,
                                                                            const IsolationLimits& limits);

// The host's process id while one runs, else -1. For tests.
int reader_host_pid();

}  // namespace ingestion
