// Backup and restore of the whole database. A backup is one SQLCipher file
// keyed with a passphrase the user chooses (stored nowhere); a restore
// re-keys such a file with this installation's key and swaps it in for the
// live database, which is kept aside as "<live>.before-restore-<stamp>".
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "desktop/bridge.hpp"

namespace desktop::commands {

// The rule for new backups' passphrases: at least 12 characters, not all
// ASCII letters. The error is the first failing rule's sentence.
common::Result<void, std::string> validate_backup_passphrase(std::string_view passphrase);

// Asks the user with the desktop's native yes/no question, waiting on the
// blocking pool; true only for yes. No question installed, or a question
// that fails, counts as no.
bool confirm_destructive_action(const CallEnv& env, const std::string& title, const std::string& message);

Reply backup_database(const Args& args, const CallEnv& env);
Reply restore_database(const Args& args, const CallEnv& env);

}  // namespace desktop::commands
