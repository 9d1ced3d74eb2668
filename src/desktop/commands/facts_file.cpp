/*
 * Exports, previews and applies the facts file, and checks a document's text against the stored
 * facts. The three facts file commands first build a MirrorContext under the context's lock, then
 * work from that copy with the lock released, all on the same private folder. The document check
 * needs only the database path, and its storage errors go out redacted, unlike those of the other
 * three.
 */
#include "desktop/commands/facts_file.hpp"

#include <fstream>
#include <optional>
#include <sstream>

#include "common/text.hpp"
#include "db/facts/verify.hpp"
#include "db/facts_mirror/file.hpp"
#include "db/facts_mirror/import_plan.hpp"
#include "db/provenance.hpp"
#include "db/watch_roots.hpp"
#include "platform/data_dir.hpp"

namespace desktop::commands {

namespace {

// The facts file's refusals name folders the user must find: shown whole.
Reply unredacted_reply(db::DbResult<common::Json> result) {
  if (!result) return common::Err(result.error().to_string_unredacted());
  return std::move(*result);
}

// A directory, a file that cannot be opened and bytes that are not valid UTF-8 all give nullopt,
// so the caller cannot tell them apart. An empty file is not a failure and gives empty text.
std::optional<std::string> read_text_file(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string bytes = buffer.str();
  if (!common::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

// Rows without a text root_id are skipped, and duplicates stay: roots "/a" and "/b" with watch
// path "/b" give "/a", "/b", "/b".
std::vector<std::string> mirror_watched_folders(const std::string& db_path, const std::string& watch_path) {
  std::vector<std::string> watched;
  if (auto roots = db::list_watch_roots(db_path))
    for (const auto& root : *roots)
      if (root.contains("root_id") && root["root_id"].is_string()) watched.push_back(root["root_id"].get<std::string>());
  watched.push_back(watch_path);
  return watched;
}

std::filesystem::path facts_folder() { return platform::config_base_dir() / kFactsFolderName; }

Reply facts_file_export(const MirrorContext& ctx, bool force) {
  return unredacted_reply(db::facts_mirror::export_facts(ctx.db_path, facts_folder(), ctx.watched, force));
}

Reply facts_file_preview(const MirrorContext& ctx) {
  return unredacted_reply(db::facts_mirror::preview_import(ctx.db_path, facts_folder(), ctx.watched));
}

Reply facts_file_apply(const MirrorContext& ctx, const std::string& digest) {
  return unredacted_reply(db::facts_mirror::apply_import(ctx.db_path, facts_folder(), ctx.watched, digest));
}

Reply check_generated_document(const std::string& db_path, const std::string& file_path) {
  const auto text = read_text_file(file_path);
  // The file is read before the database is touched, so an unreadable one ends the command without
  // any storage work.
  if (!text) return common::Err(std::string("that file is missing or not readable as text"));
  const bool derived = db::is_document_derived(db_path, file_path);
  return db_reply(db::facts::verify_document(db_path, *text, derived, std::nullopt));
}

// The roots are listed inside the callback, so the lock is held during that database read; the
// result owns its strings and stays valid after the lock goes.
common::Result<MirrorContext, std::string> mirror_context(const CallEnv& env) {
  return with_context(env, [](common::AppContext& ctx) {
    return MirrorContext{ctx.db_path, mirror_watched_folders(ctx.db_path, ctx.watch_path)};
  });
}

Reply facts_file_export(const Args& args, const CallEnv& env) {
  auto ctx = mirror_context(env);
  if (!ctx) return common::Err(std::move(ctx).error());
  return facts_file_export(*ctx, args.boolean("force"));
}

Reply facts_file_preview(const Args&, const CallEnv& env) {
  auto ctx = mirror_context(env);
  if (!ctx) return common::Err(std::move(ctx).error());
  return facts_file_preview(*ctx);
}

Reply facts_file_apply(const Args& args, const CallEnv& env) {
  auto ctx = mirror_context(env);
  if (!ctx) return common::Err(std::move(ctx).error());
  return facts_file_apply(*ctx, args.text("digest"));
}

Reply check_generated_document(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return check_generated_document(*db_path, args.text("filePath"));
}


}  // namespace desktop::commands
