/*
 * Writes, removes and looks for one desktop entry file, whose path is worked out afresh for each
 * operation. Enabling reads the running program's path, renders the entry text with two layers of
 * escaping and then replaces the file. The file is the only state: nothing is kept in memory
 * between calls.
 */
#include "desktop/shell/autostart.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "common/app_info.hpp"
#include "platform/atomic_file.hpp"

namespace desktop::shell {

namespace fs = std::filesystem;

namespace {

// Takes the first usable of XDG_CONFIG_HOME, HOME and the password database; a relative
// XDG_CONFIG_HOME is passed over. An empty path means none was found, which enable_autostart
// notices because the entry path is then not absolute.
fs::path user_config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return fs::path(entry->pw_dir) / ".config";
  return {};
}

// One argument of an Exec line: quoted when it holds a reserved character,
// with '"', '`', '$' and '\' escaped inside the quotes.
std::string exec_argument(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  // An empty argument must be quoted too, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(kReserved) == std::string_view::npos) {
    out = arg;
  } else {
    out = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  // Field codes start with '%'; a literal one is doubled.
  std::string escaped;
  // This pass covers quoted and plain text alike, since '%' alone does not cause quoting: 50%
  // becomes 50%%.
  for (char c : out) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}

// A string value of the key file: backslash and line breaks escaped.
std::string entry_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

}  // namespace

fs::path autostart_entry_path() {
  return user_config_dir() / "autostart" / (std::string(common::kProductName) + ".desktop");
}

// Exec is escaped twice, first as a command argument and then as a key file string, because a
// reader undoes the two in reverse order. An argument a$b becomes "a\$b" and is written as
// "a\\$b".
std::string autostart_entry_text(const std::string& exe, const std::vector<std::string>& args) {
  std::string exec = exec_argument(exe);
  for (const auto& arg : args) exec += " " + exec_argument(arg);
  const std::string name(common::kProductName);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + name + "\n"
         "Comment=" + name + " startup script\n"
         "Exec=" + entry_value(exec) + "\n"
         "StartupNotify=false\n"
         "Terminal=false\n";
}

std::string current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

common::Result<void, std::string> enable_autostart(const std::vector<std::string>& args) {
  const fs::path entry = autostart_entry_path();
  if (!entry.is_absolute()) return common::Err(std::string("no home folder to hold the autostart entry"));
  const std::string exe = current_executable();
  if (exe.empty()) return common::Err(std::string("the path of this program could not be read"));
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return common::Err("Failed to create the autostart folder: " + ec.message());
  return platform::replace_file_atomically(entry, autostart_entry_text(exe, args));
}

common::Result<void, std::string> disable_autostart() {
  std::error_code ec;
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  fs::remove(autostart_entry_path(), ec);
  if (ec) return common::Err("Failed to remove the autostart entry: " + ec.message());
  return {};
}

bool autostart_enabled() {
  std::error_code ec;
  // Looks only at whether the file exists, not at its contents; a failed lookup counts as not
  // enabled.
  return fs::exists(autostart_entry_path(), ec);
}

}  // namespace desktop::shell
