#include "db/error.hpp"

#include "common/runtime_paths.hpp"

namespace db {

std::string DbError::to_string_unredacted() const {
  switch (kind_) {
    case Kind::Connection: return "Database connection failed: " + text_;
    case Kind::Query: return "Query execution failed: " + text_;
    case Kind::Schema: return "Schema initialization failed: " + text_;
    case Kind::ReservedEntity:
      return "Refusing to write reserved entity id '" + text_ +
             "': only the dedicated profile sync path may update the user profile entity";
  }
  return text_;
}

std::string DbError::display() const { return redact_paths(to_string_unredacted()); }

/* Path redaction. The text is cut into runs at delimiters (tab, LF, CR,
 * space, " ' ` ( ) , : ; < > = @). A run is a path when it starts one (at the
 * start of the text or after a delimiter) and is
 *   - "/" + a name + at least one more "/" (an absolute POSIX path), or
 *   - a letter, ":" and "/" or "\" (a drive path), or
 *   - "\\" and at least three more bytes (a network share).
 * A POSIX path inside the vault is shown relative to it, as the agent and
 * the user name its files; every other path becomes "<path>". Anything a
 * run holds inside a word ("http://host", "post_message/read_messages",
 * "notes/sub/a.md") is no path of this machine and is kept. */
namespace {

bool is_delimiter(char c) {
  switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '"': case '\'': case '`': case '(': case ')':
    case ',': case ':': case ';': case '<': case '>': case '=': case '@':
      return true;
    default:
      return false;
  }
}

std::size_t run_end(std::string_view t, std::size_t k) {
  while (k < t.size() && !is_delimiter(t[k])) ++k;
  return k;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_posix_path(std::string_view run) {
  if (run.size() < 3 || run[0] != '/' || run[1] == '/') return false;
  return run.find('/', 1) != std::string_view::npos;
}

bool is_drive_path(std::string_view run) {
  return run.size() >= 3 && is_ascii_letter(run[0]) && run[1] == ':' && (run[2] == '/' || run[2] == '\\');
}

// The vault folder, when one is recorded.
std::string vault_root() {
  auto paths = common::get_runtime_paths();
  return paths ? paths->watch_path : std::string();
}

// What a POSIX path is shown as: its name inside the vault, else "<path>".
std::string shown_path(std::string_view path, const std::string& vault) {
  if (!vault.empty() && path.size() > vault.size() + 1 && path.substr(0, vault.size()) == vault &&
      path[vault.size()] == '/')
    return std::string(path.substr(vault.size() + 1));
  return "<path>";
}

}  // namespace

std::string redact_paths(std::string_view t) { return redact_paths(t, vault_root()); }

std::string redact_paths(std::string_view t, std::string_view vault_folder) {
  std::string vault(vault_folder);
  while (vault.size() > 1 && vault.back() == '/') vault.pop_back();
  if (vault.size() <= 1) vault.clear();
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    if (is_delimiter(t[i])) {
      out += t[i++];
      continue;
    }
    // A colon ends a run, so the drive form is looked for across it.
    std::size_t j = run_end(t, i);
    if (j == i + 1 && is_ascii_letter(t[i]) && j < t.size() && t[j] == ':' && j + 1 < t.size() &&
        (t[j + 1] == '/' || t[j + 1] == '\\'))
      j = run_end(t, j + 1);
    const std::string_view run = t.substr(i, j - i);
    if (is_posix_path(run))
      out += shown_path(run, vault);
    else if (is_drive_path(run) || (run.size() >= 5 && run.substr(0, 2) == "\\\\"))
      out += "<path>";
    else
      out.append(run);  // a multi-byte character is copied whole
    i = j;
  }
  return out;
}

}  // namespace db
