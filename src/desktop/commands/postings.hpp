// The Applications page's side of the job postings store. A posting made
// here is created by "user (desktop app)"; its text stays untrusted data.
#pragma once

#include <string>

#include "common/json.hpp"
#include "desktop/commands/frame.hpp"

namespace desktop::commands {

inline constexpr std::uint64_t kDesktopPostingsPage = 200;

Reply list_job_postings(const std::string& db_path);
// "no job posting with id '{id}'" (the id as received, no storage prefix).
Reply get_job_posting(const std::string& db_path, const std::string& id);
// `input.id` a non-empty JSON string: update that posting; else create.
Reply save_job_posting(const std::string& db_path, const common::Json& input);
Reply delete_job_posting(const std::string& db_path, const std::string& id);
Reply unlink_posting_document(const std::string& db_path, const std::string& posting_id,
                                   const std::string& file_path);

// The rows of the command table: the frame, then the body above.
Reply list_job_postings(const Args& args, const CallEnv& env);
Reply get_job_posting(const Args& args, const CallEnv& env);
Reply save_job_posting(const Args& args, const CallEnv& env);
Reply delete_job_posting(const Args& args, const CallEnv& env);
Reply unlink_posting_document(const Args& args, const CallEnv& env);

}  // namespace desktop::commands
