// The optional progress reporter of one file's processing, and the one rule
// for reporting through it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ingestion {

// A shared callable given one message at a time; a null pointer means no
// reporter was passed.
using ProgressReporter = std::shared_ptr<const std::function<void(const std::string&)>>;

// With a reporter: hands it the message unchanged. Without one: writes
// "[Vellumark] {message}" and a line feed to standard output.
void report_progress(const ProgressReporter& progress, const std::string& message);

// The step of storing chunk `index` (from 0) of `count`: "Indexing chunk
// {index + 1} of {count}...", reported for every third chunk from the first
// when there are four or more.
void report_chunk_progress(const ProgressReporter& progress, std::size_t index, std::size_t count);
// Whether `message` is the first of those steps: the file's chunks are
// being stored.
bool is_first_chunk_step(std::string_view message);

}  // namespace ingestion
