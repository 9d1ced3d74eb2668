// The Applications page's side of the job postings store. A posting made
// here is created by "user (desktop app)"; its text stays untrusted data.
#pragma once

#include <string>

#include "common/json.hpp"
#include "desktop/commands/body_result.hpp"

namespace desktop::commands {

inline constexpr std::uint64_t kDesktopPostingsPage = 200;

BodyResult list_job_postings(const std::string& db_path);
// "no job posting with id '{id}'" (the id as received, no storage prefix).
BodyResult get_job_posting(const std::string& db_path, const std::string& id);
// `input.id` a non-empty JSON string: update that posting; else create.
BodyResult save_job_posting(const std::string& db_path, const common::Json& input);
BodyResult delete_job_posting(const std::string& db_path, const std::string& id);
BodyResult unlink_posting_document(const std::string& db_path, const std::string& posting_id,
                                   const std::string& file_path);

}  // namespace desktop::commands
