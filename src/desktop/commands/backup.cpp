/*
 * Writes the live database to a passphrase-protected file and brings such a file back in its
 * place. Both commands check the passphrase before doing anything else: a backup against the
 * strength rule, a restore against the chosen file itself. A restore then needs the user's yes,
 * swaps the database and finally brings the task files into line with it. The confirmation helper
 * is also open to other commands that destroy data.
 */
#include "desktop/commands/backup.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "common/runtime_paths.hpp"
#include "common/text.hpp"
#include "db/crypto.hpp"
#include "desktop/commands/frame.hpp"
#include "ingestion/writers/task_mirror_align.hpp"

namespace desktop::commands {

namespace {

// The refusal text below spells this number out, so the two have to change together.
constexpr std::size_t kMinPassphraseChars = 12;

// Plain ranges keep this independent of the locale. Bytes of non-ASCII UTF-8 characters fall
// outside both ranges and so count as non-letters.
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

common::Result<void, std::string> validate_backup_passphrase(std::string_view passphrase) {
  const std::size_t chars = common::char_count(passphrase);
  if (chars < kMinPassphraseChars)
    return common::Err("Passphrase must be at least 12 characters (currently " + std::to_string(chars) + ").");
  // "correcthorsebattery" has 19 characters and passes the length rule but is refused here;
  // "correct horse battery" passes because of its spaces. all_of is true for empty input, but that
  // has already failed on length.
  if (std::all_of(passphrase.begin(), passphrase.end(), ascii_letter))
    return common::Err(std::string(
        "Passphrase must contain at least one non-letter character (digit, symbol, or space). All-letter "
        "passphrases of any length are too easy to guess offline against a synced backup file."));
  return {};
}

bool confirm_destructive_action(const CallEnv& env, const std::string& title, const std::string& message) {
  const auto& ask = env.services().confirm_destructive_action;
  if (!ask) return false;
  auto answer = run_blocking<bool>(env, [&] { return ask(title, message); });
  // Two separate tests: whether the question gave an answer at all, and whether that answer was
  // yes. Testing only the first would take a "no" for consent.
  return answer && *answer;
}

Reply backup_database(const Args& args, const CallEnv& env) {
  const std::string& dest = args.text("destPath");
  const std::string& passphrase = args.text("passphrase");
  if (auto valid = validate_backup_passphrase(passphrase); !valid) return common::Err(std::move(valid).error());
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  auto done = db::crypto::export_to_passphrase(*db_path, dest, passphrase);
  if (!done) return common::Err(done.error().message);
  common::log_info("Database backed up to: {}", dest);
  return common::Json(dest);
}

// The rule for new passphrases is not applied here; the passphrase only has to open the chosen
// file.
Reply restore_database(const Args& args, const CallEnv& env) {
  const std::string& source = args.text("sourcePath");
  const std::string& passphrase = args.text("passphrase");
  // A wrong passphrase or file is told before the question, not after it.
  if (auto readable = db::crypto::check_backup_passphrase(source, passphrase); !readable)
    return common::Err(readable.error().message);
  if (!confirm_destructive_action(
          env, "Restore Database",
          "This will replace your entire live vault database with the contents of the selected backup file. Your "
          "current database will be renamed aside as a safety copy, but anything since that backup will be gone "
          "from the active vault. Continue?"))
    return common::Err(std::string("Restore database cancelled: not confirmed."));
  auto paths = with_context(env, [](common::AppContext& ctx) { return common::RuntimePaths{ctx.db_path, ctx.watch_path}; });
  if (!paths) return common::Err(std::move(paths).error());
  // These names refer into paths, which therefore has to outlive their last use.
  const auto& [db_path, watch_path] = *paths;
  // On success this yields the path of the database that was set aside, which becomes the reply so
  // the page can name it.
  auto set_aside = db::crypto::import_from_passphrase(source, passphrase, db_path);
  if (!set_aside) return common::Err(set_aside.error().message);
  std::string path = common::utf8_lossy(*set_aside);
  common::log_info("Database restored from: {} \u2014 previous database saved to: {}", source, path);
  // The task mirrors follow the restored tasks, so a task made after the
  // backup leaves no file behind to be indexed as a document.
  if (auto aligned = ingestion::align_task_mirror_folder(db_path, watch_path); !aligned)
    common::log_error("Warning: task files were not brought in line with the restored database: {}", aligned.error());
  return common::Json(std::move(path));
}

}  // namespace desktop::commands
