// The "ingestion-status" event: what the user interface hears about one
// file's ingestion. Its JSON form has exactly five keys, always present, in
// this order: file_path, status ("processing", "completed", "skipped",
// "failed"), error, chunks_count, progress_message (null when unset).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_handle.hpp"
#include "common/json.hpp"

namespace ingestion {

inline constexpr std::string_view kIngestionStatusEventName = "ingestion-status";

struct IngestionStatusEvent {
  std::string file_path;  // exactly as the ingestion entry point received it
  std::string status;
  std::optional<std::string> error;
  std::optional<std::uint64_t> chunks_count;
  std::optional<std::string> progress_message;

  common::Json to_json() const;
};

// Sends the event to every window; a failure to deliver is ignored.
//
// A pass over thousands of files would be several events per file, more
// than a window can show or anyone read, so they are paced: events go out
// at once while a budget allows (a burst, refilled at a steady rate), and
// beyond it wait and are coalesced, a path's latest event standing for the
// ones before it. Each flush (at most every 250 ms, after every stored batch
// and when a pass ends) sends of what waits: every outcome of a file whose
// "processing" the window was shown (so none stays processing), the latest
// event, and what the budget allows of the rest (failures first, then the
// newest); the rest are dropped, the pass's count ("indexing-progress")
// telling how far it has come. Events go out in the order they came.
void emit_ingestion_status(const common::AppHandle& app, const IngestionStatusEvent& event);

// Sends what waits, as above. Called by the pass's bookkeeping.
void flush_ingestion_status();

// The budget: `burst` events at once, refilled at `per_second` (256 and 64
// unless set). For tests.
void set_ingestion_status_budget(std::size_t burst, double per_second);

// Sends any named event; a failure to deliver is ignored.
void emit_quietly(const common::AppHandle& app, std::string_view name, const common::Json& payload);

}  // namespace ingestion
