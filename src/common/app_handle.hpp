// The application handle: where back-end events for the user interface go
// ("ingestion-status", "vault-data-changed", "mcp-agent-log", ...). The
// desktop shell gives one that forwards to the page; service mode and tests
// give one that records or drops them. Copies share the emitter; emit may be
// called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/json.hpp"

namespace common {

class AppHandle {
 public:
  using Emitter = std::function<void(std::string_view event, const Json& payload)>;

  AppHandle() = default;  // emits nowhere
  explicit AppHandle(Emitter emitter) : emitter_(std::make_shared<const Emitter>(std::move(emitter))) {}

  void emit(std::string_view event, const Json& payload) const {
    if (emitter_ && *emitter_) (*emitter_)(event, payload);
  }
  bool connected() const { return emitter_ != nullptr; }

 private:
  std::shared_ptr<const Emitter> emitter_;
};

}  // namespace common
