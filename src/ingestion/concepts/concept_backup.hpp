// Setting a concept file aside before it is rewritten: the file is renamed to
// its path + ".before-overwrite-" + local "%Y%m%d-%H%M%S" (then "-1", "-2"...
// while that name is taken), and only the five highest-named copies are kept.
// The copy just made is never pruned.
#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"

namespace ingestion::okf_sync {

// The set-aside path, none when nothing exists at `path`, or the operating
// system's error text when the rename fails.
common::Result<std::optional<std::string>, std::string> set_aside_before_rewrite(const std::string& path);

}  // namespace ingestion::okf_sync
