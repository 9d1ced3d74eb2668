// What the connector reads of the update and retirement module: the
// retired-info slot and the download page. Start-up installs the module's
// own (`app::install_connector_hooks`); tests put in other sources. Until
// then the version counts as not retired and the page is empty.
// Thread-safe: readers and setters may run on any thread.
#pragma once

#include <functional>
#include <string>

namespace mcp_server::hooks {

// What the connector reads of the retired-info slot.
struct RetiredState {
  bool retired = false;
  std::string message;
};

// `retired::info` as the connector sees it.
RetiredState retired_info();
void set_retired_source(std::function<RetiredState()> source);

// The product's download page, a fixed value of the build (the update
// module owns the update domain).
std::string download_page_url();
void set_download_page_url(std::string url);

}  // namespace mcp_server::hooks
