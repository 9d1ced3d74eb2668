// Recurrence maintenance: one thread per database path (compared as exact
// text) that extends every recurring task template with its missing
// occurrences at once and then every 300 s, until stopped (at the latest at
// exit).
// Storage errors of a pass are printed and the pass goes on.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "app/application.hpp"
#include "common/result.hpp"

namespace app {

inline constexpr std::chrono::seconds kRecurrenceMaintenancePause{300};

// Body of the desktop command `start_recurrence_maintenance`: starts the
// thread for the context's database. Replies "Recurrence maintenance
// started" or "Recurrence maintenance already running"; fails only on a
// poisoned context lock.
common::Result<std::string, std::string> start_recurrence_maintenance(Application& app);

// Asks every maintenance thread to stop and joins them (also at exit).
void stop_recurrence_maintenance();

// The maintenance loop itself; returns only once `stop` is requested.
void run_recurrence_maintenance(const std::string& db_path, const BackendHooks& hooks,
                                std::chrono::milliseconds pause, std::stop_token stop);

}  // namespace app
