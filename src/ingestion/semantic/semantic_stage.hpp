// The last stage of processing an ordinary document: the file is linked to
// the user's profile, and (unless it is source code or a derived document)
// the configured patterns, the model-assisted step, the membership lines and
// the résumé step add what they find to the knowledge graph. It never fails
// the file: every problem is one line on standard error.
#pragma once

#include <string>

#include "ingestion/progress.hpp"

namespace ingestion {

void run_semantic_stage(const std::string& db_path, const std::string& file_path, const std::string& text,
                        const ProgressReporter& progress);

}  // namespace ingestion
