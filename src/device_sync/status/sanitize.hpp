// What a run record and the report may show of texts and folders: error
// texts without the addresses a failed connection names or the vault's full
// path, folders by their last path component only.
#pragma once

#include <string>
#include <string_view>

namespace device_sync::status {

// The text before the first " [dialed" (all of it when there is none), with
// every occurrence of `root` replaced by "<vault>", as written, with slashes
// and with backslashes. An empty root changes nothing.
std::string sanitize(std::string_view text, std::string_view root);

// The last component after trailing slashes and backslashes are removed;
// empty for a path of separators only.
std::string folder_name(std::string_view path);

}  // namespace device_sync::status
