// Writing our entry into another program's JSON configuration file without
// disturbing it: every byte outside the one member we own (and the few
// bytes needed to add it) stays as it was, so the other program's spacing,
// member order and line breaks survive.
//
// The file must be strict JSON (no comments, no trailing commas) whose top
// level is an object. The members named by `servers_path` are followed from
// the top; a missing one is added (at the end of its object) holding the
// rest of the path; one that is not an object refuses the edit. When
// member `entry_key` (the last one, as a JSON reader would take it) is an
// object and so is the entry, only the entry's own members are set in it
// (each replaced in place or added last) and the others kept; otherwise the
// entry replaces its value in place, or is added as that object's last
// member.
// New text is indented like its neighbours (two spaces when nothing tells).
// An empty or white-space-only text is a new document, written with
// two-space indentation and no final newline.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace agent_connect {

// A UTF-8 byte-order mark, which some editors put at the start of a file: it
// stays where it is, and the text after it is what is read and edited.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// `edit` applied to the text after a leading byte-order mark, the mark put
// back in front of what it gives (the editors' offsets count from the first
// byte of the document).
template <class Edit>
common::Result<std::string, std::string> edit_after_byte_order_mark(std::string_view text, Edit&& edit) {
  if (!text.starts_with(kByteOrderMark)) return edit(text);
  TRY_ASSIGN(std::string edited, edit(text.substr(kByteOrderMark.size())));
  return std::string(kByteOrderMark) + edited;
}

// The text without its comments ("//" to the line's end, "/* ... */"),
// without commas that close an array or object, and with unquoted keys
// quoted, as JSON5 files (OpenClaw's) allow: what a strict reader can then
// take. Strings are left as they are.
std::string without_json5_extras(std::string_view text);

// Whether the text is not strict JSON but is once comments, trailing commas
// and unquoted keys are dealt with as above. Such a file is not rewritten: a rewrite would lose them.
bool json_with_comments(std::string_view text);

// The file's own line break: CRLF when its first line ends so, else LF.
std::string line_break_of(std::string_view text);
// `text`, written with "\n", in the given line break.
std::string with_line_break(const std::string& text, const std::string& line_break);

common::Result<std::string, std::string> merge_json_entry(std::string_view text,
                                                          const std::vector<std::string>& servers_path,
                                                          const std::string& entry_key, const common::Json& entry);

}  // namespace agent_connect
