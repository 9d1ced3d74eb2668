// The files the window's page is served from, compiled into the program
// (static_files.cmake). Paths are "/relative/path" as in the source folder.
// The tables are immutable and safe to read from any thread.
#pragma once

#include <span>
#include <string_view>

namespace desktop::shell {

struct StaticFile {
  std::string_view path;
  std::string_view data;
};

struct StaticFiles {
  std::span<const StaticFile> files;

  // The file at exactly `path`, or null.
  const StaticFile* find(std::string_view path) const;
};

// The web interface's built files (ui/dist), or the stand-in page when the
// interface was not built before this program.
const StaticFiles& ui_files();
// Whether ui_files() holds the stand-in page.
bool ui_files_are_placeholder();
// The stand-in page: index.html and a script that invokes one command and
// shows the answer and the events it receives.
const StaticFiles& placeholder_files();
// The window and tray icons: "/window-icon.png" (32 x 32) and
// "/app-icon.png" (512 x 512).
const StaticFiles& shell_assets();

// The MIME type served for a path, by its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace desktop::shell
