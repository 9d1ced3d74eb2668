#include "desktop/commands/postings.hpp"

#include "db/postings/links.hpp"
#include "db/postings/store.hpp"

namespace desktop::commands {

using common::Json;

BodyResult list_job_postings(const std::string& db_path) {
  auto page = db::postings::list_postings_page(db_path, std::nullopt, std::nullopt, kDesktopPostingsPage, 0);
  if (!page) return common::Err(page.error().display());
  return std::move(page->first);
}

BodyResult get_job_posting(const std::string& db_path, const std::string& id) {
  auto posting = db::postings::get_posting(db_path, id);
  if (!posting) return common::Err(posting.error().display());
  if (!*posting) return common::Err("no job posting with id '" + id + "'");
  return std::move(**posting);
}

BodyResult save_job_posting(const std::string& db_path, const Json& input) {
  if (input.is_object() && input.contains("id") && input["id"].is_string() && !input["id"].get<std::string>().empty())
    return json_or_display(db::postings::update_posting(db_path, input["id"].get<std::string>(), input));
  return json_or_display(db::postings::create_posting(db_path, input, db::postings::kDesktopCreator));
}

BodyResult delete_job_posting(const std::string& db_path, const std::string& id) {
  return json_or_display(db::postings::delete_posting(db_path, id));
}

BodyResult unlink_posting_document(const std::string& db_path, const std::string& posting_id,
                                   const std::string& file_path) {
  return json_or_display(db::postings::unlink_document(db_path, posting_id, file_path));
}

}  // namespace desktop::commands
