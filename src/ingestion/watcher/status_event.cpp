#include "ingestion/watcher/status_event.hpp"

#include <exception>

namespace ingestion {

common::Json IngestionStatusEvent::to_json() const {
  common::Json j = common::Json::object();
  j["file_path"] = file_path;
  j["status"] = status;
  j["error"] = error ? common::Json(*error) : common::Json(nullptr);
  j["chunks_count"] = chunks_count ? common::Json(*chunks_count) : common::Json(nullptr);
  j["progress_message"] = progress_message ? common::Json(*progress_message) : common::Json(nullptr);
  return j;
}

void emit_quietly(const common::AppHandle& app, std::string_view name, const common::Json& payload) {
  try {
    app.emit(name, payload);
  } catch (const std::exception&) {
    // The window may be gone; ingestion goes on regardless.
  }
}

void emit_ingestion_status(const common::AppHandle& app, const IngestionStatusEvent& event) {
  emit_quietly(app, kIngestionStatusEventName, event.to_json());
}

}  // namespace ingestion
