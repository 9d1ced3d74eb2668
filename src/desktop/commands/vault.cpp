/*
 * Sets which database and files folder the process uses, and manages the watched folders and the
 * index views. The current paths live in the shared context and are repeated in the process-wide
 * runtime paths; the commands that change them update both under the context's lock. Opening a
 * database and starting the watcher go through service hooks, which are tested for presence first.
 * The listing commands just copy the database path and query with it.
 */
#include "desktop/commands/vault.hpp"

#include <exception>

#include "common/log.hpp"
#include "common/runtime_paths.hpp"
#include "db/chunk_store.hpp"
#include "db/crypto.hpp"
#include "db/watch_roots.hpp"
#include "desktop/commands/frame.hpp"
#include "desktop/typed_path.hpp"
#include "ingestion/watcher/rescan.hpp"

namespace desktop::commands {

Reply init_database(const Args& args, const CallEnv& env) {
  const auto& services = env.services();
  // The hook may be unset, so it is tested before the lock is taken or anything is changed.
  if (!services.bootstrap_database) return common::Err(missing_service_text(env));
  auto db_path = absolute_typed_path(args.text("dbPath"), "database path");
  if (!db_path) return common::Err("Failed to initialize database: " + db_path.error());
  auto guard = env.context()->lock();
  if (!guard) return common::Err(std::move(guard).error());
  auto& ctx = **guard;
  // Held while the schema is made: no command works on a half-made one.
  // The paths change only once the database has opened with the key: a
  // database that cannot be opened leaves the one in use working.
  auto ready = services.bootstrap_database(*db_path);
  if (!ready) return common::Err(fmt::format("{} (database file: {})", ready.error(), *db_path));
  ctx.db_path = *db_path;
  // The runtime paths are set as a pair, so the unchanged watch path is passed along with the new
  // database path.
  common::set_runtime_paths(ctx.db_path, ctx.watch_path);
  return common::Json("Database initialized at: " + ctx.db_path);
}

Reply start_file_watcher(const Args& args, const CallEnv& env) {
  const auto& services = env.services();
  // Both hooks are required up front, even when persist is false, so the command cannot get
  // halfway and then find one unset.
  if (!services.bootstrap_file_watcher || !services.persist_last_known_config)
    return common::Err(missing_service_text(env));
  auto typed = absolute_typed_path(args.text("watchPath"), "files folder");
  if (!typed) return common::Err(std::move(typed).error());
  const std::string& asked = *typed;
  // Leaving persist out means true; only an explicit false keeps the remembered configuration as
  // it is.
  const bool persist = args.opt_boolean("persist").value_or(true);
  // Declared outside the block below so that these copies outlive the lock. Starting the watcher
  // and saving the configuration then run without holding up other commands.
  std::string db_path, chosen;
  std::uint16_t port = 0;
  {
    auto guard = env.context()->lock();
    if (!guard) return common::Err(std::move(guard).error());
    auto& ctx = **guard;
    db_path = ctx.db_path;
    port = ctx.mcp_port;
    // The database may have its own primary folder, which then wins over the one asked for. From
    // here on chosen is the folder that is checked, recorded, watched and saved; asked serves only
    // for the comparison and the log.
    chosen = db::effective_primary_watch_root(db_path, asked);
    // A folder that is missing, not a folder or unreadable is refused before
    // anything names it: a typo must not become a new, empty watched folder.
    if (auto usable = check_files_folder(chosen); !usable) return common::Err(std::move(usable).error());
    if (chosen != asked)
      common::log_info("Using this database's own files folder '{}' instead of the remembered '{}'", chosen, asked);
    ctx.watch_path = chosen;
    common::set_runtime_paths(db_path, chosen);
  }
  // The context already names the chosen folder at this point. A failed start returns before the
  // save below, so the remembered configuration is not updated.
  if (auto started = services.bootstrap_file_watcher(chosen, db_path, env.app); !started)
    return common::Err(fmt::format("Failed to start file watcher on '{}': {}", chosen, started.error()));
  // The result is dropped on purpose of the cast: a configuration that could not be saved does not
  // fail the command, since the watcher is already running.
  if (persist) (void)services.persist_last_known_config(db_path, chosen, port);
  return common::Json("File watcher started successfully");
}

Reply get_active_watch_path(const Args&, const CallEnv& env) {
  // The path is copied out, so the reply is built without reaching into the context again.
  auto watch = with_context(env, [](common::AppContext& ctx) { return ctx.watch_path; });
  if (!watch) return common::Err(std::move(watch).error());
  return common::Json(*watch);
}

Reply rescan_vault(const Args&, const CallEnv& env) {
  auto guard = env.context()->lock();
  if (!guard) return common::Err(std::move(guard).error());
  auto& ctx = **guard;
  // Brings the process-wide paths in line with the context before the rescan starts, so code that
  // reads them sees the same database and folder.
  common::set_runtime_paths(ctx.db_path, ctx.watch_path);
  try {
    ingestion::rescan_all_watch_roots(ctx.db_path, env.app);
  } catch (const std::exception& e) {
    // No thread for the rescan: the answer still comes and the lock stays
    // sound, since nothing of the context was left half-written.
    common::log_error("Failed to start the vault rescan: {}", e.what());
  }
  return common::Json("Rescanning vault at: " + ctx.watch_path);
}

Reply list_watch_roots(const Args&, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return db_reply(db::list_watch_roots(*db_path));
}

Reply add_watch_root(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  auto added = ingestion::add_watch_root(*db_path, args.text("path"), env.app);
  // The error here is already plain text and goes out unchanged, whereas remove_watch_root leaves
  // the conversion to db_reply.
  if (!added) return common::Err(std::move(added).error());
  return std::move(added).value();
}

Reply remove_watch_root(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return db_reply(ingestion::remove_watch_root(*db_path, args.text("rootId")));
}

Reply get_ingested_files(const Args&, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return db_reply(db::list_ingested_files(*db_path));
}

namespace {

// Opens its own connection for the call. Each TRY step returns its error at once, so a failure
// midway discards the rows read so far and never yields a partial list. A path with no chunks
// gives an empty array, not an error.
db::SqlResult<common::Json> read_chunks(const std::string& db_path, const std::string& file_path) {
  TRY_ASSIGN(db::Connection conn, db::crypto::open_encrypted(db_path));
  TRY_ASSIGN(db::Statement stmt,
             conn.prepare("SELECT chunk_id, content, created_at FROM embeddings WHERE source_file = ? ORDER BY rowid ASC"));
  // Parameters count from 1, while the columns read below count from 0. Binding keeps a quote in
  // the path from altering the statement.
  TRY(stmt.bind(1, file_path));
  common::Json chunks = common::Json::array();
  for (;;) {
    // True means a row is ready to read, false that the rows are used up; the columns may be read
    // only after true.
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    TRY_ASSIGN(std::string chunk_id, stmt.text(0));
    TRY_ASSIGN(std::string content, stmt.text(1));
    TRY_ASSIGN(std::string created_at, stmt.text(2));
    chunks.push_back({{"chunk_id", std::move(chunk_id)}, {"content", std::move(content)}, {"created_at", std::move(created_at)}});
  }
  return chunks;
}

}  // namespace

Reply get_file_chunks(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  auto chunks = read_chunks(*db_path, args.text("filePath"));
  if (!chunks) return common::Err(chunks.error().message);
  return std::move(chunks).value();
}

}  // namespace desktop::commands
