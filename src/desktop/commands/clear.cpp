/*
 * Empties the vault's database and starts its rebuild from the watched files, and separately
 * builds the duplicate-file report. Clearing runs in a fixed order: consent, paths, database wipe,
 * exported facts files, profile file, rescan, then the event to the windows. Up to and including
 * the wipe a failure ends the command; the file clean-up, profile reset and event after it cannot
 * turn the result into an error reply.
 */
#include "desktop/commands/clear.hpp"

#include <filesystem>

#include "common/log.hpp"
#include "common/runtime_paths.hpp"
#include "common/time_format.hpp"
#include "db/duplicates.hpp"
#include "db/facts_mirror/file.hpp"
#include "db/graph_entities.hpp"
#include "db/vault_reset.hpp"
#include "desktop/commands/backup.hpp"
#include "desktop/commands/facts_file.hpp"
#include "desktop/commands/frame.hpp"
#include "ingestion/watcher/rescan.hpp"
#include "ingestion/writers/profile_vault_file.hpp"

namespace desktop::commands {

namespace {

// This text is the user's only warning, so it has to stay in step with what clear_all_vault_data
// removes and keeps.
constexpr const char* kClearQuestion =
    "This will permanently clear indexed documents, embeddings, knowledge-graph data, timeline events, facts, job "
    "postings, and cached file data. Facts (the ones you confirmed too) and job postings are not rebuilt from your "
    "files: they are gone for good unless you have a backup. Tasks and outcomes are preserved, including their graph "
    "entities and outcome links; the user profile is reset. Rodazavur Adure will start a full rescan from scratch. If "
    "device sync is enabled, tombstones will tell paired devices to remove the cleared facts and job postings. Deleted "
    "indexed data cannot be recovered. Continue?";

// The error_code overload reports filesystem errors without throwing, and a file that does not
// exist is not an error for it.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

Reply clear_database(const Args&, const CallEnv& env) {
  if (!confirm_destructive_action(env, "Clear Database", kClearQuestion))
    return common::Err(std::string("Clear database cancelled: not confirmed."));
  // The runtime paths are set from the same context values that are returned, so both hold the
  // same pair.
  auto paths = with_context(env, [](common::AppContext& ctx) {
    common::set_runtime_paths(ctx.db_path, ctx.watch_path);
    return common::RuntimePaths{ctx.db_path, ctx.watch_path};
  });
  if (!paths) return common::Err(std::move(paths).error());
  const auto& [db_path, watch_path] = *paths;

  // If the wipe fails, the function leaves before touching any file, so the exported facts and the
  // profile file stay as they were.
  if (auto cleared = db::clear_all_vault_data(db_path); !cleared) return common::Err(cleared.error().display());

  const auto folder = facts_folder();
  remove_quietly(folder / db::facts_mirror::kFactsFileName);
  remove_quietly(folder / db::facts_mirror::kSidecarName);

  // The first test is that the lookup worked, the second that the entity exists; only then is the
  // double dereference valid. The lookup follows the wipe, so the file is written from the profile
  // as it stands afterwards.
  if (auto profile = db::get_entity(db_path, "profile-default"); profile && *profile) {
    if (auto written = ingestion::create_profile_vault_file(watch_path, **profile); !written)
      common::log_error("Warning: failed to reset profile.md: {}", written.error());
  }

  common::log_info("Database cleared at: {} \u2014 rescanning vault: {}", db_path, watch_path);
  // Started last, so the scan meets the emptied database and the rewritten profile file.
  ingestion::rescan_all_watch_roots(db_path, env.app);

  common::Json payload = common::Json::object();
  payload["areas"] = common::Json::array({"all"});
  payload["tool"] = "clear_database";
  payload["summary"] = "Database cleared \u2014 full vault rescan started";
  payload["timestamp"] = common::local_offset_now();
  try {
    env.app.emit("vault-data-changed", payload);
  } catch (...) {
    // The window may be gone; the clear is done all the same.
  }
  return common::Json("Database cleared and vault rescan started");
}

Reply get_duplicate_report(const Args& args, const CallEnv& env) {
  const std::uint64_t budget = db::duplicates::hash_budget_bytes(args.opt_count("hashBudgetMb"));
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  // The job captures copies of path and budget, so it does not lean on this frame's variables. The
  // result has two layers: the outer says whether the job ran, the inner whether the report could
  // be built.
  auto report = run_blocking<db::DbResult<common::Json>>(
      env, [path = *db_path, budget] { return db::duplicates::duplicate_report(path, budget); });
  if (!report) return common::Err(std::move(report).error());
  return db_reply(std::move(report).value());
}

}  // namespace desktop::commands
