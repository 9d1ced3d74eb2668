#include "db/error.hpp"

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

/* Path redaction, in two steps.
 * Step 1 walks the bytes and replaces path-like runs by "<path>". A run goes
 * from a position up to the next delimiter (tab, LF, CR, space, " ' ( ) , : ;
 * < > @) or the end. At each position, in this order:
 *   1. "\\": the run after them; replaced when it spans >= 5 bytes from i.
 *   2. letter ':' ('/' | '\'): replaced up to the end of the run after them.
 *   3. '/': replaced up to the end of its run when that holds >= 2 '/'.
 *   4. otherwise the byte is copied.
 * Step 2 replaces, once each, "Users/<name>/" then "home/<name>/" by
 * "<path>/"; a marker with no later '/' ends the redaction. */
namespace {

bool is_delimiter(char c) {
  switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '"': case '\'': case '(': case ')':
    case ',': case ':': case ';': case '<': case '>': case '@':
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

// Returns false when the marker stage found the marker but no '/' after it,
// which ends the whole of step 2.
bool replace_marker(std::string& s, std::string_view marker) {
  auto at = s.find(marker);
  if (at == std::string::npos) return true;
  auto slash = s.find('/', at + marker.size());
  if (slash == std::string::npos) return false;
  s.replace(at, slash + 1 - at, "<path>/");
  return true;
}

}  // namespace

std::string redact_paths(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '\\') {
      std::size_t j = run_end(t, i + 2);
      if (j - i >= 5) {
        out += "<path>";
        i = j;
      } else {
        out += "\\\\";
        i += 2;
      }
      continue;
    }
    if (is_ascii_letter(t[i]) && i + 2 < t.size() && t[i + 1] == ':' &&
        (t[i + 2] == '\\' || t[i + 2] == '/')) {
      out += "<path>";
      i = run_end(t, i + 3);
      continue;
    }
    if (t[i] == '/') {
      std::size_t j = run_end(t, i + 1);
      std::size_t slashes = 0;
      for (std::size_t k = i; k < j; ++k)
        if (t[k] == '/') ++slashes;
      if (slashes >= 2) {
        out += "<path>";
        i = j;
      } else {
        out += '/';
        i += 1;
      }
      continue;
    }
    out += t[i];  // a multi-byte character is copied byte by byte, whole
    ++i;
  }
  if (replace_marker(out, "Users/")) replace_marker(out, "home/");
  return out;
}

}  // namespace db
