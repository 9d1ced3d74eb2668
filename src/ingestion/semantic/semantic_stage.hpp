// The last stage of processing an ordinary document: the file is linked to
// the user's profile, and (unless it is source code or a derived document)
// the configured patterns, the model-assisted step, the membership lines and
// the résumé step add what they find to the knowledge graph. It never fails
// the file: every problem is one line on standard error.
//
// Two halves, so that files are read side by side and written by one
// writer: plan_semantic_stage finds what there is to write (it only reads
// the database), apply_semantic_stage writes it, inside the caller's unit
// of work when there is one.
#pragma once

#include <optional>
#include <string>

#include "ingestion/progress.hpp"
#include "ingestion/semantic/extracted_entities.hpp"
#include "ingestion/semantic/membership_links.hpp"
#include "ingestion/semantic/resume_detection.hpp"

namespace ingestion {

struct SemanticPlan {
  // Source code and derived documents are only linked to the profile.
  bool link_only = false;
  // What the patterns (and the model-assisted step) found; none when the
  // schema could not be loaded, which leaves the membership lines.
  std::optional<semantic_extraction::ExtractedEntities> found;
  std::vector<MembershipLine> memberships;
  // What the résumé step writes, when the file is one.
  std::optional<ResumeFindings> resume;
};

SemanticPlan plan_semantic_stage(const std::string& db_path, const std::string& file_path, const std::string& text,
                                 const ProgressReporter& progress);

// All the reading of the text is the plan's: this half only writes (and
// looks up the names it writes against).
void apply_semantic_stage(const std::string& db_path, const std::string& file_path, const SemanticPlan& plan);

// Both halves, one after the other.
void run_semantic_stage(const std::string& db_path, const std::string& file_path, const std::string& text,
                        const ProgressReporter& progress);

}  // namespace ingestion
