// STAND-IN SEAMS: what the connector needs of the update and retirement
// module, which has not landed in this tree yet. Each reader answers a fixed
// default until that module points it at the real source with the matching
// setter (retired_info at `retired::info`); callers only use the readers.
// Remove a seam once its module is merged and call the module directly.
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

// Stand-in for `retired::info`: not retired until a source is set.
RetiredState retired_info();
void set_retired_source(std::function<RetiredState()> source);

// The product's download page, a fixed value of the build (the update
// module owns the update domain).
std::string download_page_url();
void set_download_page_url(std::string url);

}  // namespace mcp_server::hooks
