/*
 * Connects the desktop's job posting commands to the postings store. A frame taking Args and
 * CallEnv gets the database path and the arguments, and the overload with plain parameters calls
 * the store and turns its result or error into a Reply. Nothing is kept between calls: the
 * database path is fetched again for each command.
 */
#include "desktop/commands/postings.hpp"

#include "db/postings/links.hpp"
#include "db/postings/store.hpp"

namespace desktop::commands {

using common::Json;

Reply list_job_postings(const std::string& db_path) {
  // Always the first page: at most 200 postings from offset 0. The store answers with a pair, of
  // which only the first part, the postings, goes into the reply.
  auto page = db::postings::list_postings_page(db_path, std::nullopt, std::nullopt, kDesktopPostingsPage, 0);
  if (!page) return common::Err(page.error().display());
  return std::move(page->first);
}

Reply get_job_posting(const std::string& db_path, const std::string& id) {
  auto posting = db::postings::get_posting(db_path, id);
  if (!posting) return common::Err(posting.error().display());
  // Two layers are unwrapped here: the outer result fails when the store could not be read, the
  // inner optional is empty when the read worked but no such posting exists.
  if (!*posting) return common::Err("no job posting with id '" + id + "'");
  return std::move(**posting);
}

Reply save_job_posting(const std::string& db_path, const Json& input) {
  // The order of the tests matters: looking up a missing key on a const Json is undefined, and
  // get<std::string>() throws on a non-string. An input with id "p1" is an update, while a missing
  // id, "" or the number 7 all lead to a create.
  if (input.is_object() && input.contains("id") && input["id"].is_string() && !input["id"].get<std::string>().empty())
    return db_reply(db::postings::update_posting(db_path, input["id"].get<std::string>(), input));
  // The creator is handed over only on this path; an update passes none.
  return db_reply(db::postings::create_posting(db_path, input, db::postings::kDesktopCreator));
}

Reply delete_job_posting(const std::string& db_path, const std::string& id) {
  return db_reply(db::postings::delete_posting(db_path, id));
}

Reply unlink_posting_document(const std::string& db_path, const std::string& posting_id,
                                   const std::string& file_path) {
  return db_reply(db::postings::unlink_document(db_path, posting_id, file_path));
}

Reply list_job_postings(const Args&, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return list_job_postings(*db_path);
}

Reply get_job_posting(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return get_job_posting(*db_path, args.text("id"));
}

Reply save_job_posting(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return save_job_posting(*db_path, args.json("input"));
}

Reply delete_job_posting(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return delete_job_posting(*db_path, args.text("id"));
}

Reply unlink_posting_document(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return unlink_posting_document(*db_path, args.text("postingId"), args.text("filePath"));
}


}  // namespace desktop::commands
