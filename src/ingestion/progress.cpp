#include "ingestion/progress.hpp"

#include "common/log.hpp"

namespace ingestion {

void report_progress(const ProgressReporter& progress, const std::string& message) {
  if (progress && *progress) {
    (*progress)(message);
    return;
  }
  common::log_info("{}", message);
}

}  // namespace ingestion
