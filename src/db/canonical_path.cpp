#include "db/canonical_path.hpp"

#include <unistd.h>

#include <vector>

#include "common/text.hpp"

namespace db {
namespace {

bool working_directory(std::string& out) {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      out = buf.data();
      return true;
    }
    if (errno != ERANGE) return false;
    buf.resize(buf.size() * 2);
  }
}

// POSIX absolute form without touching the disk beyond the working folder.
// Returns false when the working folder cannot be read.
bool make_absolute(std::string_view path, std::string& out) {
  std::string joined;
  if (!path.empty() && path[0] == '/') {
    joined = path;
  } else {
    std::string cwd;
    if (!working_directory(cwd)) return false;
    std::string_view rel = path;
    if (rel == ".") rel = "";
    else if (rel.size() >= 2 && rel[0] == '.' && rel[1] == '/') rel.remove_prefix(2);
    joined = cwd;
    if (!rel.empty()) {
      if (joined.empty() || joined.back() != '/') joined += '/';
      joined += rel;
    }
  }
  bool trailing = joined.size() > 1 && joined.back() == '/';
  // Exactly two leading slashes are kept; three or more collapse to one.
  std::string prefix = "/";
  if (joined.size() >= 2 && joined[0] == '/' && joined[1] == '/' &&
      (joined.size() == 2 || joined[2] != '/'))
    prefix = "//";
  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t next = rest.find('/', pos);
    if (next == std::string_view::npos) next = rest.size();
    std::string_view comp = rest.substr(pos, next - pos);
    if (!comp.empty() && comp != ".") parts.push_back(comp);
    pos = next + 1;
  }
  out = prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (trailing && !parts.empty()) out += '/';
  return true;
}

// A path the steps below give back unchanged: absolute, no empty or "."
// component, no "\\", no "/" at the end, valid UTF-8. Every path the program
// stores is one, and each start reads them all.
bool already_canonical(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '\\') return false;
    if (c != '/') continue;
    const std::size_t next = i + 1;
    if (next < path.size() && path[next] == '/') return false;
    if (next < path.size() && path[next] == '.' && (next + 1 == path.size() || path[next + 1] == '/')) return false;
  }
  return common::is_valid_utf8(path);
}

}  // namespace

std::string canonical_file_path(std::string_view path) {
  if (path.empty()) return "";
  if (already_canonical(path)) return std::string(path);
  std::string absolute;
  if (!make_absolute(path, absolute)) absolute = path;
  std::string text = common::utf8_lossy(absolute);
  for (char& c : text)
    if (c == '\\') c = '/';
  while (text.size() > 3 && text.back() == '/') text.pop_back();
  if (text.size() >= 2 && text[1] == ':' && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool is_same_root_path(std::string_view a, std::string_view b) {
  return canonical_file_path(a) == canonical_file_path(b);
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view comp = path.substr(pos, next - pos);
    if (!comp.empty() && comp != ".") parts.push_back(comp);
    pos = next + 1;
  }
  return parts;
}

}  // namespace db
