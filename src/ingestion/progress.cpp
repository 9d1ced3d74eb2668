/*
 * Progress messages go to the caller's reporter or, without one, to the log, and the per-chunk
 * messages of longer files are thinned out.
 */
#include "ingestion/progress.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace ingestion {

void report_progress(const ProgressReporter& progress, const std::string& message) {
  // The pointer and the function it holds are both tested, because calling an empty std::function
  // throws.
  if (progress && *progress) {
    (*progress)(message);
    return;
  }
  common::log_detail_line(message);
}

void report_chunk_progress(const ProgressReporter& progress, std::size_t index, std::size_t count) {
  // With 7 chunks, indexes 0, 3 and 6 are reported, as chunks 1, 4 and 7.
  if (index % 3 == 0 && count >= 4) report_progress(progress, fmt::format("Indexing chunk {} of {}...", index + 1, count));
}

bool is_first_chunk_step(std::string_view message) { return message.starts_with("Indexing chunk 1 of "); }

}  // namespace ingestion
