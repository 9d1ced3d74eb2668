/*
 * Turns the page's JSON arguments into option structs and shows GTK dialogs from them without
 * blocking. The decoders stop at the first bad argument and return its error. Each show function
 * keeps its callback on the heap, ties it to the dialog's response signal and lists the dialog as
 * open. The response handler unlists the dialog, releases it and only then calls back.
 * cancel_open_dialogs triggers those same handlers, so a forced close takes the path of an
 * ordinary cancel.
 */
#include "desktop/shell/dialogs.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace desktop::shell {

namespace {

using common::Json;

std::string arg_error(const std::string& cmd, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, detail);
}

// An optional member: missing or null is not given.
const Json* member(const Json& args, std::string_view key) {
  // The returned pointer looks into args, so it holds only while args lives unchanged.
  auto found = args.find(key);
  return found == args.end() || found->is_null() ? nullptr : &*found;
}

// Has three outcomes: an absent member gives an empty optional, a member of another type gives an
// error, and text gives a filled optional, even when the text is "".
common::Result<std::optional<std::string>, std::string> optional_text(const Json& args, std::string_view key,
                                                                      const std::string& cmd) {
  const Json* value = member(args, key);
  if (!value) return std::optional<std::string>();
  if (!value->is_string()) return common::Err(arg_error(cmd, key, fmt::format("expected text, found {}", value->type_name())));
  return std::optional<std::string>(value->get<std::string>());
}

// Builds on optional_text, so a wrong type keeps the "expected text" message, while a missing or
// null member is reported as a missing key. An empty string passes.
common::Result<std::string, std::string> required_text(const Json& args, std::string_view key, const std::string& cmd) {
  auto text = optional_text(args, key, cmd);
  if (!text) return common::Err(std::move(text).error());
  if (!*text) return common::Err(arg_error(cmd, key, fmt::format("command {} missing required key {}", cmd, key)));
  // The first star opens the Result, the second the optional; both were checked above.
  return std::move(**text);
}

// Absent or null counts as false. There is no conversion: 1 or "true" is an error.
common::Result<bool, std::string> optional_bool(const Json& args, std::string_view key, const std::string& cmd) {
  const Json* value = member(args, key);
  if (!value) return false;
  if (!value->is_boolean()) return common::Err(arg_error(cmd, key, fmt::format("expected a boolean, found {}", value->type_name())));
  return value->get<bool>();
}

// All or nothing: one malformed entry rejects the whole list, with the same message whatever was
// wrong. An empty list and an entry with no extensions are both accepted.
common::Result<std::vector<FileFilter>, std::string> decode_filters(const Json& args, const std::string& cmd) {
  std::vector<FileFilter> filters;
  const Json* value = member(args, "filters");
  if (!value) return filters;
  const std::string bad = arg_error(cmd, "filters", "expected a list of {name, extensions: [text]}");
  if (!value->is_array()) return common::Err(bad);
  for (const Json& entry : *value) {
    if (!entry.is_object()) return common::Err(bad);
    FileFilter filter;
    if (auto name = entry.find("name"); name != entry.end() && name->is_string()) filter.name = name->get<std::string>();
    else return common::Err(bad);
    auto extensions = entry.find("extensions");
    if (extensions == entry.end() || !extensions->is_array()) return common::Err(bad);
    for (const Json& extension : *extensions) {
      if (!extension.is_string()) return common::Err(bad);
      filter.extensions.push_back(extension.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// Evaluates expr once, then stores its value in target or returns its error from the decoder that
// uses the macro; a function could not make its caller return. The do/while makes it a single
// statement, and it is undefined again after the last decoder.
#define RA_TRY_SET(target, expr)                                \
  do {                                                          \
    auto ra_value = (expr);                                     \
    if (!ra_value) return common::Err(std::move(ra_value).error()); \
    target = std::move(*ra_value);                              \
  } while (0)

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The chooser takes over each new filter, so nothing is freed here. The extension "pdf" gives the
// patterns *.pdf and *.PDF; one without lower-case letters, such as "001", gives a single pattern.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& wanted : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.name.c_str());
    for (const std::string& extension : wanted.extensions) {
      // Patterns match letter case exactly; "PDF" files are "pdf" files too.
      gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
      if (upper(extension) != extension) gtk_file_filter_add_pattern(filter, ("*." + upper(extension)).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Every dialog on screen, so that a close or a quit of the window is not
// swallowed by one: GTK drops the window's delete events while a modal
// dialog holds the grab. Main thread only.
std::vector<GtkWidget*>& open_questions() {
  // The list holds plain pointers without a reference, so a dialog must be taken off it before it
  // is released.
  static std::vector<GtkWidget*> shown;
  return shown;
}
// Kept apart from the questions because a GtkNativeDialog is not a GtkWidget and has to be closed
// in another way.
std::vector<GtkNativeDialog*>& open_choosers() {
  static std::vector<GtkNativeDialog*> shown;
  return shown;
}
// Compares pointers only and never looks inside the dialog; one that is not listed changes
// nothing.
template <typename T>
void forget(std::vector<T*>& list, T* dialog) {
  list.erase(std::remove(list.begin(), list.end(), dialog), list.end());
}

// Takes ownership of a string allocated by GLib and frees it after copying. Null becomes an empty
// string, and g_free accepts null.
std::string take_gchar(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Runs a native file chooser and hands the accepted chooser to `read`.
struct ChooserRun {
  // Emptied when the first response arrives, so it is called at most once.
  std::function<void(common::Json)> done;
  // Called only for an accepted chooser, while the dialog is still alive.
  std::function<Json(GtkFileChooser*)> read;
};

// Takes over the caller's reference to native, which the response handler drops. The ChooserRun
// belongs to the signal connection: its destroy function deletes it when the handler is
// disconnected, which happens at the latest when the dialog is finalized.
void run_chooser(GtkFileChooserNative* native, std::function<Json(GtkFileChooser*)> read,
                 std::function<void(common::Json)> done) {
  auto* run = new ChooserRun{std::move(done), std::move(read)};
  g_signal_connect_data(
      native, "response",
      G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* run = static_cast<ChooserRun*>(data);
        // Unlisted before the callback runs, so dialogs_open no longer counts this dialog by then.
        forget(open_choosers(), dialog);
        // Any response other than accept, including closing the dialog, leaves the answer null.
        Json answer = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) answer = run->read(GTK_FILE_CHOOSER(dialog));
        // Moved to a local because dropping the reference below can end the dialog and, with it,
        // run. A moved-from std::function has no defined content, hence the explicit null that
        // makes a second response do nothing.
        auto done = std::move(run->done);
        run->done = nullptr;
        g_object_unref(dialog);  // the reference taken when it was made
        if (done) done(std::move(answer));
      }),
      run, +[](gpointer data, GClosure*) { delete static_cast<ChooserRun*>(data); }, GConnectFlags(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  // Listed before it is shown, so that a response always finds it on the list.
  open_choosers().push_back(GTK_NATIVE_DIALOG(native));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

// Members are decoded in a fixed order, which decides the error reported when several are wrong: a
// bad title hides a bad filters. Unknown keys are ignored.
common::Result<OpenDialogOptions, std::string> decode_open_options(const Json& args, const std::string& cmd) {
  OpenDialogOptions options;
  RA_TRY_SET(options.title, optional_text(args, "title", cmd));
  RA_TRY_SET(options.directory, optional_bool(args, "directory", cmd));
  RA_TRY_SET(options.multiple, optional_bool(args, "multiple", cmd));
  RA_TRY_SET(options.default_path, optional_text(args, "defaultPath", cmd));
  RA_TRY_SET(options.filters, decode_filters(args, cmd));
  return options;
}

common::Result<SaveDialogOptions, std::string> decode_save_options(const Json& args, const std::string& cmd) {
  SaveDialogOptions options;
  RA_TRY_SET(options.title, optional_text(args, "title", cmd));
  RA_TRY_SET(options.default_path, optional_text(args, "defaultPath", cmd));
  RA_TRY_SET(options.filters, decode_filters(args, cmd));
  return options;
}

common::Result<AskDialogOptions, std::string> decode_ask_options(const Json& args, const std::string& cmd) {
  AskDialogOptions options;
  RA_TRY_SET(options.title, required_text(args, "title", cmd));
  RA_TRY_SET(options.message, required_text(args, "message", cmd));
  // Read into optionals first, so that an absent member leaves the defaults of AskDialogOptions in
  // place.
  std::optional<std::string> kind, ok_label, cancel_label;
  RA_TRY_SET(kind, optional_text(args, "kind", cmd));
  RA_TRY_SET(ok_label, optional_text(args, "okLabel", cmd));
  RA_TRY_SET(cancel_label, optional_text(args, "cancelLabel", cmd));
  // The match is exact: "warning" is accepted, "Warning" is an error.
  if (kind) {
    if (*kind == "info") options.kind = GTK_MESSAGE_INFO;
    else if (*kind == "warning") options.kind = GTK_MESSAGE_WARNING;
    else if (*kind == "error") options.kind = GTK_MESSAGE_ERROR;
    else return common::Err(arg_error(cmd, "kind", "expected \"info\", \"warning\" or \"error\""));
  }
  if (ok_label) options.ok_label = *ok_label;
  if (cancel_label) options.cancel_label = *cancel_label;
  return options;
}

#undef RA_TRY_SET

void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options, std::function<void(common::Json)> done) {
  const GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = options.title ? options.title->c_str() : (options.directory ? "Choose a folder" : "Open");
  // The two null labels ask GTK for its default button texts. The new object comes with a
  // reference of ours, which run_chooser takes over.
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title, parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  // Filters match file names, so they are left out when a folder is being chosen.
  if (!options.directory) add_filters(chooser, options.filters);
  if (options.default_path) {
    std::error_code ec;
    // An existing folder is opened as such; any other path is taken as a file to select. A failed
    // lookup gives false and so also counts as a file.
    if (std::filesystem::is_directory(*options.default_path, ec))
      gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
    else
      gtk_file_chooser_set_filename(chooser, options.default_path->c_str());
  }
  // Copied out because the response arrives after this function has returned, when options may be
  // gone.
  const bool multiple = options.multiple;
  run_chooser(
      native,
      [multiple](GtkFileChooser* accepted) -> Json {
        // The answer's shape follows the option, not the number of files: with multiple set, one
        // chosen file still gives a list of one path.
        if (!multiple) return take_gchar(gtk_file_chooser_get_filename(accepted));
        Json paths = Json::array();
        // Both the list and its strings are ours: take_gchar frees each string, and g_slist_free
        // then frees only the nodes.
        GSList* names = gtk_file_chooser_get_filenames(accepted);
        for (GSList* item = names; item; item = item->next) paths.push_back(take_gchar(static_cast<gchar*>(item->data)));
        g_slist_free(names);
        return paths;
      },
      std::move(done));
}

void show_save_dialog(GtkWindow* parent, const SaveDialogOptions& options, std::function<void(common::Json)> done) {
  const char* title = options.title ? options.title->c_str() : "Save";
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  // GTK asks before an existing file is accepted, so an accepted path may name a file that already
  // exists.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options.filters);
  if (options.default_path) {
    // The suggestion is split in two: /tmp/notes.txt opens /tmp with notes.txt as the name. A bare
    // notes.txt sets only the name, and so does a path whose folder does not exist.
    const std::filesystem::path suggested(*options.default_path);
    std::error_code ec;
    if (suggested.has_parent_path() && std::filesystem::is_directory(suggested.parent_path(), ec))
      gtk_file_chooser_set_current_folder(chooser, suggested.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, suggested.filename().c_str());
  }
  run_chooser(
      native, [](GtkFileChooser* accepted) -> Json { return take_gchar(gtk_file_chooser_get_filename(accepted)); },
      std::move(done));
}

void show_ask_dialog(GtkWindow* parent, const AskDialogOptions& options, std::function<void(bool)> done) {
  // The texts go through "%s" because GTK reads this argument as a printf format, and a '%' in the
  // page's text would otherwise be taken as a directive.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), options.kind,
                                             GTK_BUTTONS_NONE, "%s", options.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", options.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.c_str(), GTK_RESPONSE_OK);
  // Cancel is the default, so pressing Enter straight away does not confirm.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  // Owned by the signal connection, whose destroy function deletes it once the handler is gone.
  auto* answer = new std::function<void(bool)>(std::move(done));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
        auto* answer = static_cast<std::function<void(bool)>*>(data);
        forget(open_questions(), GTK_WIDGET(shown));
        // The callback is taken out before the dialog is destroyed, since destroying it
        // disconnects the handler that owns the stored copy.
        auto done = std::move(*answer);
        *answer = nullptr;
        gtk_widget_destroy(GTK_WIDGET(shown));
        // Only the OK button gives true; Cancel, Escape and closing the dialog give false.
        if (done) done(response == GTK_RESPONSE_OK);
      }),
      answer, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      GConnectFlags(0));
  open_questions().push_back(dialog);
  gtk_widget_show(dialog);
}

bool dialogs_open() { return !open_questions().empty() || !open_choosers().empty(); }

// Both loops walk a copy, because each response handler erases its dialog from the real list,
// which would upset a loop over it. A dialog opened by one of the callbacks is not in a copy
// already taken.
void cancel_open_dialogs() {
  // Each answers as its own Cancel would, and leaves the lists as it goes.
  for (GtkWidget* question : std::vector<GtkWidget*>(open_questions()))
    gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
  for (GtkNativeDialog* chooser : std::vector<GtkNativeDialog*>(open_choosers())) {
    gtk_native_dialog_hide(chooser);  // ends the interaction without an answer of its own
    // Hiding sends no response, so the signal is emitted by hand. That runs the handler from
    // run_chooser, which unlists the dialog, drops its reference and answers null.
    g_signal_emit_by_name(chooser, "response", GTK_RESPONSE_CANCEL);
  }
}

}  // namespace desktop::shell
