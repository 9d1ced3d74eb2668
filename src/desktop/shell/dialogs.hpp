// The native dialogs the page asks for: open (files or a folder), save, and a
// question. Each is shown modal to `parent` (may be null) and answers once
// through `done` on the main thread: open gives a path, a list of paths
// (multiple) or null when cancelled; save a path or null; ask true only for
// the OK button. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace desktop::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenDialogOptions {
  std::optional<std::string> title;
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

struct SaveDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

struct AskDialogOptions {
  std::string title;
  std::string message;
  GtkMessageType kind = GTK_MESSAGE_INFO;
  std::string ok_label = "OK";
  std::string cancel_label = "Cancel";
};

// Argument decoding; the error is the rejection text
// "invalid args `{key}` for command `{cmd}`: {detail}".
common::Result<OpenDialogOptions, std::string> decode_open_options(const common::Json& args, const std::string& cmd);
common::Result<SaveDialogOptions, std::string> decode_save_options(const common::Json& args, const std::string& cmd);
common::Result<AskDialogOptions, std::string> decode_ask_options(const common::Json& args, const std::string& cmd);

void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options, std::function<void(common::Json)> done);
void show_save_dialog(GtkWindow* parent, const SaveDialogOptions& options, std::function<void(common::Json)> done);
void show_ask_dialog(GtkWindow* parent, const AskDialogOptions& options, std::function<void(bool)> done);

// Whether any of these dialogs is on screen.
bool dialogs_open();
// Closes every one on screen, each answering as cancelled (false or null),
// so that the window's close or quit can go ahead.
void cancel_open_dialogs();

}  // namespace desktop::shell
