#include "mcp_server/hooks.hpp"

#include <mutex>

namespace mcp_server::hooks {
namespace {

struct Slots {
  std::mutex mutex;
  // Empty until start-up installs the update module's slot and page.
  std::function<RetiredState()> retired_source;
  std::string download_page;
};

Slots& slots() {
  static Slots s;
  return s;
}

}  // namespace

RetiredState retired_info() {
  std::function<RetiredState()> source;
  {
    std::lock_guard<std::mutex> lock(slots().mutex);
    source = slots().retired_source;
  }
  // Called outside the lock: the source takes its own.
  return source ? source() : RetiredState{};
}

void set_retired_source(std::function<RetiredState()> source) {
  std::lock_guard<std::mutex> lock(slots().mutex);
  slots().retired_source = std::move(source);
}

std::string download_page_url() {
  std::lock_guard<std::mutex> lock(slots().mutex);
  return slots().download_page;
}

void set_download_page_url(std::string url) {
  std::lock_guard<std::mutex> lock(slots().mutex);
  slots().download_page = std::move(url);
}

}  // namespace mcp_server::hooks
