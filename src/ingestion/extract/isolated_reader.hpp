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
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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

// The parsers the service runs isolated, each on bytes it is handed.
enum class IsolatedTask : std::uint8_t { html_text = 1, xls_workbook = 2 };

// What `task` makes of `input` (a page's HTML; a workbook's path), in this
// process: what the isolated reader runs.
std::string perform_isolated_task(IsolatedTask task, std::string_view input);

// run_isolated of `task` on `input`. Where the program has a reader host
// (reader_host.hpp) the reader is forked from that small process, not from
// the service: forking the service copies its page tables and makes each of
// its threads fault on the next write to every page, which with many
// threads and a large heap cost more than the parsing.
common::Result<std::string, std::string> run_isolated(IsolatedTask task, const std::string& input,
                                                      const IsolationLimits& limits = {});

// The reader's side, shared with the host: resets the fatal signals, applies
// the limits, runs `work` and sends its reply to `out`, then ends the
// process (with a code describe_reader_end tells apart).
[[noreturn]] void finish_as_reader(int out, const std::function<std::string()>& work, const IsolationLimits& limits);
std::string describe_reader_end(int status);
// What the reader sends on `fd` until it closes it, `deadline` passes or
// the reply grows past its limit; the last two set `failure` to why.
std::string read_reader_reply(int fd, std::chrono::steady_clock::time_point deadline, const IsolationLimits& limits,
                              std::string& failure);

}  // namespace ingestion
