/*
 * Passes the desktop's fact review commands to the facts store and turns what comes back into a
 * reply. A command has two overloads: the one taking Args and CallEnv copies the database path out
 * of the context, reads the named arguments and calls the one taking plain values, which makes the
 * store call. The context's lock is held only for that copy, so storage work runs without it. No
 * state is kept here between calls.
 */
#include "desktop/commands/facts.hpp"

#include "db/facts/disputes.hpp"
#include "db/facts/grants.hpp"
#include "db/facts/review.hpp"

namespace desktop::commands {

using common::Json;

// An argument that is absent leaves its key out, while an empty one keeps it: statement "A", no
// fields and an empty tag list give {"statement":"A","tags":[]}. Merging the two cases here would
// hide the difference from the store.
Json fact_edits(const std::optional<std::string>& statement, const std::optional<Json>& fields,
                const std::optional<std::vector<std::string>>& tags) {
  Json edits = Json::object();
  if (statement) edits["statement"] = *statement;
  if (fields) edits["fields"] = *fields;
  if (tags) edits["tags"] = *tags;
  return edits;
}

Reply list_facts(const std::string& db_path) { return db_reply(db::facts::list_facts_for_review(db_path)); }

// With none of the three edits given, the store still receives an object, the empty {}, so a plain
// confirmation and an edited one take the same path.
Reply confirm_fact(const std::string& db_path, const std::string& id, const std::optional<std::string>& statement,
                        const std::optional<Json>& fields, const std::optional<std::vector<std::string>>& tags) {
  return db_reply(
      db::facts::confirm_fact(db_path, id, fact_edits(statement, fields, tags), db::facts::kDesktopReviewer));
}

Reply reject_fact(const std::string& db_path, const std::string& id) {
  return db_reply(db::facts::set_status(db_path, id, "rejected", db::facts::kDesktopReviewer));
}

// The new status is the fixed word "inferred"; the status the fact had before is not looked up
// here.
Reply restore_fact(const std::string& db_path, const std::string& id) {
  return db_reply(db::facts::set_status(db_path, id, "inferred", db::facts::kDesktopReviewer));
}

Reply delete_fact(const std::string& db_path, const std::string& id) {
  return db_reply(db::facts::delete_fact(db_path, id));
}

// A domain or kind that was not given reaches the store as nullopt, not as empty text.
Reply recategorize_fact(const std::string& db_path, const std::string& id,
                             const std::optional<std::string>& domain, const std::optional<std::string>& kind) {
  return db_reply(db::facts::recategorize_fact(db_path, id, domain, kind));
}

Reply list_fact_domains(const std::string& db_path) {
  return db_reply(db::facts::known_fact_domains(db_path));
}

Reply resolve_fact_dispute(const std::string& db_path, const std::string& keep_id,
                                const std::optional<std::string>& statement, const std::optional<Json>& fields,
                                const std::optional<std::vector<std::string>>& tags) {
  return db_reply(
      db::facts::resolve_dispute(db_path, keep_id, fact_edits(statement, fields, tags), db::facts::kDesktopReviewer));
}

Reply dismiss_fact_dispute(const std::string& db_path, const std::string& id) {
  return db_reply(db::facts::dismiss_dispute(db_path, id));
}

// An empty domain list is not refused here; it goes to the store like any other.
Reply set_agent_fact_domains(const std::string& db_path, const std::string& agent_id,
                                  const std::vector<std::string>& domains) {
  return db_reply(db::facts::set_agent_fact_domains(db_path, agent_id, domains));
}

Reply list_facts(const Args&, const CallEnv& env) {
  auto db_path = context_db_path(env);
  // A poisoned context ends the command here, before the store is called.
  if (!db_path) return common::Err(std::move(db_path).error());
  // The string argument selects the body overload above, so this does not call itself.
  return list_facts(*db_path);
}

Reply confirm_fact(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return confirm_fact(*db_path, args.text("id"), args.opt_text("statement"), args.opt_json("fields"), args.opt_texts("tags"));
}

Reply reject_fact(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return reject_fact(*db_path, args.text("id"));
}

Reply restore_fact(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return restore_fact(*db_path, args.text("id"));
}

Reply delete_fact(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return delete_fact(*db_path, args.text("id"));
}

Reply recategorize_fact(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return recategorize_fact(*db_path, args.text("id"), args.opt_text("domain"), args.opt_text("kind"));
}

Reply list_fact_domains(const Args&, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return list_fact_domains(*db_path);
}

Reply resolve_fact_dispute(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  // The id arrives as "keepId" here, not as "id" as in confirm_fact; the edits use the same names
  // in both.
  return resolve_fact_dispute(*db_path, args.text("keepId"), args.opt_text("statement"), args.opt_json("fields"), args.opt_texts("tags"));
}

Reply dismiss_fact_dispute(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return dismiss_fact_dispute(*db_path, args.text("id"));
}

Reply set_agent_fact_domains(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return set_agent_fact_domains(*db_path, args.text("agentId"), args.texts("domains"));
}


}  // namespace desktop::commands
