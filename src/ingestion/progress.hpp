// The optional progress reporter of one file's processing, and the one rule
// for reporting through it.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ingestion {

// A shared callable given one message at a time; a null pointer means no
// reporter was passed.
using ProgressReporter = std::shared_ptr<const std::function<void(const std::string&)>>;

// With a reporter: hands it the message unchanged. Without one: writes
// "[Vellumark] {message}" and a line feed to standard output.
void report_progress(const ProgressReporter& progress, const std::string& message);

}  // namespace ingestion
