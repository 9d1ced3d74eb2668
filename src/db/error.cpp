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

std::string DbError::reader_text() const { return kind_ == Kind::Query ? redact_paths(text_) : display(); }

/* Path redaction. The text is cut into runs at delimiters (tab, LF, CR,
 * space, " ' ` ( ) , : ; < > = @). A run is a path when it starts one (at the
 * start of the text or after a delimiter) and is
 *   - "/" + a name + at least one more "/" (an absolute POSIX path), or
 *   - a letter, ":" and "/" or "\" (a drive path), or
 *   - "\\" and at least three more bytes (a network share).
 * A POSIX path inside the vault is shown relative to it, as the agent and
 * the user name its files; every other path becomes "<path>". Anything a
 * run holds inside a word ("http://host", "post_message/read_messages",
 * "notes/sub/a.md") is no path of this machine and is kept.
 * Paths also come in forms that hide their start or run on past a space:
 *   - opened by "[", "{" or "|" (as std::filesystem and others quote them):
 *     the path is what lies up to the closing "]", "}" or "|" on its line;
 *   - a file URL's "///home/...": the run from its last leading "/";
 *   - a name with spaces ("/home/ann/My Documents/plan 2026.md"): a path
 *     goes on over each following word that holds a "/", and over one last
 *     word that looks like a file name ("plan.md") when its own last
 *     segment has none yet. */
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

// The closing character of a path opened by `c`, or 0.
char path_closer(char c) {
  switch (c) {
    case '[': return ']';
    case '{': return '}';
    case '|': return '|';
    default: return 0;
  }
}

// "name.ext": a dot with one to eight letters or digits after it.
bool looks_like_file_name(std::string_view word) {
  const std::size_t dot = word.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || word.size() - dot - 1 < 1 || word.size() - dot - 1 > 8)
    return false;
  for (char c : word.substr(dot + 1))
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// Where a POSIX path that starts at `i` and whose first run ends at `j`
// really ends, words after spaces included.
std::size_t path_end(std::string_view t, std::size_t i, std::size_t j) {
  for (;;) {
    if (j + 1 >= t.size() || t[j] != ' ' || is_delimiter(t[j + 1])) return j;
    const std::size_t next = run_end(t, j + 1);
    const std::string_view word = t.substr(j + 1, next - j - 1);
    if (word.find('/') != std::string_view::npos) {
      j = next;
      continue;
    }
    const std::string_view so_far = t.substr(i, j - i);
    const std::string_view last = so_far.substr(so_far.rfind('/') + 1);
    if (!looks_like_file_name(last) && looks_like_file_name(word)) return next;
    return j;
  }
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
    if (const char closer = path_closer(t[i]); closer && i + 1 < t.size() && t[i + 1] == '/') {
      const std::size_t close = t.find_first_of(std::string{closer, '\n'}, i + 1);
      if (close != std::string_view::npos && t[close] == closer) {
        const std::string_view inside = t.substr(i + 1, close - i - 1);
        out += t[i];
        out += is_posix_path(inside) ? shown_path(inside, vault) : std::string(inside);
        out += closer;
        i = close + 1;
        continue;
      }
      out += t[i++];
      continue;
    }
    // A colon ends a run, so the drive form is looked for across it.
    std::size_t j = run_end(t, i);
    if (j == i + 1 && is_ascii_letter(t[i]) && j < t.size() && t[j] == ':' && j + 1 < t.size() &&
        (t[j + 1] == '/' || t[j + 1] == '\\'))
      j = run_end(t, j + 1);
    std::size_t from = i;
    while (from < j && t[from] == '/') ++from;
    from = from - i >= 3 ? from - 1 : i;  // file:///home/... (but not //host/...)
    if (is_posix_path(t.substr(from, j - from))) {
      j = path_end(t, from, j);
      out += shown_path(t.substr(from, j - from), vault);
      i = j;
      continue;
    }
    const std::string_view run = t.substr(i, j - i);
    if (is_drive_path(run) || (run.size() >= 5 && run.substr(0, 2) == "\\\\"))
      out += "<path>";
    else
      out.append(run);  // a multi-byte character is copied whole
    i = j;
  }
  return out;
}

}  // namespace db
