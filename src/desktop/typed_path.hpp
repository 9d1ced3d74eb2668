// Paths as a person types them into the window, made fit to be taken: the
// database and files folders of the start-up and of Change File Paths.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace desktop {

// `typed` as an absolute path: "~" and "~/..." name the home folder; a
// relative path is refused, since it would name another folder for every
// folder the program is started from. The error names the path and what is
// wrong with it; `what` says which path it is ("database path").
common::Result<std::string, std::string> absolute_typed_path(const std::string& typed, std::string_view what);

// Whether `folder` can be watched as it is: it exists, is a folder (links
// followed) and can be listed. Nothing is created. The error names the
// folder and the reason.
common::Result<void, std::string> check_files_folder(const std::string& folder);

}  // namespace desktop
