// The "ingestion-status" event: what the user interface hears about one
// file's ingestion. Its JSON form has exactly five keys, always present, in
// this order: file_path, status ("processing", "completed", "skipped",
// "failed"), error, chunks_count, progress_message (null when unset).
#pragma once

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
void emit_ingestion_status(const common::AppHandle& app, const IngestionStatusEvent& event);

// Sends any named event; a failure to deliver is ignored.
void emit_quietly(const common::AppHandle& app, std::string_view name, const common::Json& payload);

}  // namespace ingestion
