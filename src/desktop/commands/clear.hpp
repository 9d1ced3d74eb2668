// Work on the vault as a whole: clearing what the system learned from the
// user's files (tasks and outcomes kept) and rescanning from scratch, and
// the duplicate-file report.
#pragma once

#include "desktop/bridge.hpp"

namespace desktop::commands {

// After the user's yes: the wipe (one transaction: all of it or none), the
// exported facts file removed, profile.md reset, a full rescan started and
// "vault-data-changed" for every area.
Reply clear_database(const Args& args, const CallEnv& env);
// The report with a hash budget of `hashBudgetMb` MiB (1,024 when not
// given, at most 16,384), built on the blocking pool.
Reply get_duplicate_report(const Args& args, const CallEnv& env);

}  // namespace desktop::commands
