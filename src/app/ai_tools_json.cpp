#include "app/ai_tools_json.hpp"

#include <cctype>
#include <memory>
#include <optional>

namespace agent_connect {
namespace {

using common::Json;

// Where one JSON value lies in the text. Objects keep their members, in
// text order; nothing else is needed of the other kinds.
struct Node;
struct Member {
  std::string key;
  std::size_t key_start = 0;
  std::unique_ptr<Node> value;
};
struct Node {
  bool is_object = false;
  std::size_t start = 0;  // first byte of the value
  std::size_t end = 0;    // one past its last byte ("}" included for objects)
  std::vector<Member> members;
};

// A scanner over text that a strict JSON reader has already accepted, so it
// only has to find boundaries, never to report errors.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::unique_ptr<Node> value() {
    skip_space();
    auto node = std::make_unique<Node>();
    node->start = pos_;
    const char c = text_[pos_];
    if (c == '{') {
      node->is_object = true;
      ++pos_;
      skip_space();
      while (text_[pos_] != '}') {
        Member member;
        member.key_start = pos_;
        const std::size_t key_end = skip_string();
        member.key = Json::parse(text_.substr(member.key_start, key_end - member.key_start)).get<std::string>();
        skip_space();
        ++pos_;  // ':'
        member.value = value();
        node->members.push_back(std::move(member));
        skip_space();
        if (text_[pos_] == ',') {
          ++pos_;
          skip_space();
        }
      }
      ++pos_;
    } else if (c == '[') {
      ++pos_;
      skip_space();
      while (text_[pos_] != ']') {
        (void)value();
        skip_space();
        if (text_[pos_] == ',') ++pos_;
        skip_space();
      }
      ++pos_;
    } else if (c == '"') {
      skip_string();
    } else {
      while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ']' &&
             !is_space(text_[pos_]))
        ++pos_;
    }
    node->end = pos_;
    return node;
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  // At an opening quote; returns the position after the closing one.
  std::size_t skip_string() {
    ++pos_;
    while (text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    return ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::size_t line_start(std::string_view text, std::size_t pos) {
  while (pos > 0 && text[pos - 1] != '\n') --pos;
  return pos;
}

// The white space that opens the line holding `pos`.
std::string line_indent(std::string_view text, std::size_t pos) {
  std::size_t start = line_start(text, pos), end = start;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
  return std::string(text.substr(start, end - start));
}

bool same_line(std::string_view text, std::size_t a, std::size_t b) {
  return text.substr(a, b - a).find('\n') == std::string_view::npos;
}

// How the file indents one level: taken from an object whose members stand
// on lines of their own, else two spaces.
std::string detect_unit(std::string_view text, const Node& node) {
  if (node.is_object && !node.members.empty() && !same_line(text, node.start, node.members.front().key_start)) {
    const std::string outer = line_indent(text, node.start);
    const std::string inner = line_indent(text, node.members.front().key_start);
    if (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0) return inner.substr(outer.size());
  }
  for (const auto& member : node.members)
    if (member.value->is_object) {
      std::string unit = detect_unit(text, *member.value);
      if (unit != "  ") return unit;
    }
  return "  ";
}

// `value` written with `unit` per level, every line after the first
// starting with `indent`.
std::string render(const Json& value, const std::string& unit, const std::string& indent) {
  const bool tabs = !unit.empty() && unit.front() == '\t';
  const std::string dumped = value.dump(static_cast<int>(unit.size()), tabs ? '\t' : ' ');
  std::string out;
  for (char c : dumped) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

std::string quoted(const std::string& key) { return Json(key).dump(); }

// The text to insert into `object` so that it gains the member.
struct Insertion {
  std::size_t at = 0;
  std::size_t replace_length = 0;
  std::string text;
};

Insertion add_member(std::string_view text, const Node& object, const std::string& key, const Json& value,
                     const std::string& unit) {
  const std::string outer = line_indent(text, object.start);
  if (object.members.empty()) {
    // "{}" or "{ ... }" with only white space inside.
    const std::string inner = outer + unit;
    return Insertion{object.start + 1, object.end - 1 - (object.start + 1),
                     "\n" + inner + quoted(key) + ": " + render(value, unit, inner) + "\n" + outer};
  }
  const Member& last = object.members.back();
  if (same_line(text, object.start, object.members.front().key_start)) {
    // Members written on the brace's line: keep to one line.
    return Insertion{last.value->end, 0, ", " + quoted(key) + ": " + value.dump()};
  }
  const std::string inner = line_indent(text, object.members.front().key_start);
  return Insertion{last.value->end, 0, ",\n" + inner + quoted(key) + ": " + render(value, unit, inner)};
}

// How an entry reaches its server: its "type" when it names one, else what
// its members say (a command is started, a URL is spoken to).
std::string transport_of(const Json& entry) {
  if (!entry.is_object()) return "";
  if (auto type = entry.find("type"); type != entry.end() && type->is_string()) {
    const std::string& name = type->get_ref<const std::string&>();
    return name == "streamable-http" || name == "streamableHttp" ? "http" : name;
  }
  if (entry.contains("command")) return "stdio";
  for (const char* key : {"url", "serverUrl", "httpUrl"})
    if (entry.contains(key)) return "http";
  return "";
}

common::Result<std::string, std::string> merge_json_body(std::string_view text,
                                                         const std::vector<std::string>& servers_path,
                                                         const std::string& entry_key, const Json& entry);

}  // namespace

std::string without_json5_extras(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Where the last comma written stands, while only white space and
  // comments have followed it.
  std::optional<std::size_t> pending_comma;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '"' || c == '\'') {
      pending_comma.reset();
      const std::size_t start = pos++;
      while (pos < text.size() && text[pos] != c) pos += text[pos] == '\\' ? 2 : 1;
      out.append(text.substr(start, std::min(pos + 1, text.size()) - start));
    } else if (c == '/' && pos + 1 < text.size() && text[pos + 1] == '/') {
      while (pos < text.size() && text[pos] != '\n') ++pos;
      if (pos < text.size()) out += '\n';
    } else if (c == '/' && pos + 1 < text.size() && text[pos + 1] == '*') {
      const std::size_t close = text.find("*/", pos + 2);
      pos = close == std::string_view::npos ? text.size() : close + 1;
      out += ' ';
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$') {
      // An unquoted key gets its quotes; a bare word that is no key (true,
      // null) stays as it is.
      pending_comma.reset();
      std::size_t end = pos;
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_' ||
                                   text[end] == '$'))
        ++end;
      std::size_t next = end;
      while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
      const std::string_view word = text.substr(pos, end - pos);
      if (next < text.size() && text[next] == ':')
        out += "\"" + std::string(word) + "\"";
      else
        out += word;
      pos = end - 1;
    } else if ((c == '}' || c == ']') && pending_comma) {
      out[*pending_comma] = ' ';
      pending_comma.reset();
      out += c;
    } else {
      if (c == ',')
        pending_comma = out.size();
      else if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
        pending_comma.reset();
      out += c;
    }
  }
  return out;
}

bool json_with_comments(std::string_view text) {
  if (!Json::parse(text, nullptr, false).is_discarded()) return false;
  return !Json::parse(without_json5_extras(text), nullptr, false).is_discarded();
}

std::string line_break_of(std::string_view text) {
  const std::size_t at = text.find('\n');
  return at != std::string_view::npos && at > 0 && text[at - 1] == '\r' ? "\r\n" : "\n";
}

std::string with_line_break(const std::string& text, const std::string& line_break) {
  if (line_break == "\n") return text;
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

common::Result<std::string, std::string> merge_json_entry(std::string_view text,
                                                          const std::vector<std::string>& servers_path,
                                                          const std::string& entry_key, const Json& entry) {
  return edit_after_byte_order_mark(
      text, [&](std::string_view body) { return merge_json_body(body, servers_path, entry_key, entry); });
}

namespace {

common::Result<std::string, std::string> merge_json_body(std::string_view text,
                                                         const std::vector<std::string>& servers_path,
                                                         const std::string& entry_key, const Json& entry) {
  const bool blank = text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
  if (blank) {
    Json doc = Json::object();
    Json* at = &doc;
    for (const auto& key : servers_path) at = &((*at)[key] = Json::object());
    (*at)[entry_key] = entry;
    return doc.dump(2);
  }

  Json parsed;
  try {
    parsed = Json::parse(text);
  } catch (const Json::parse_error& e) {
    return common::Err("Existing config isn't valid JSON (" + std::string(e.what()) +
                       ") \u2014 fix or back it up before connecting automatically.");
  }
  if (!parsed.is_object()) return common::Err(std::string("Existing config's top level isn't a JSON object."));

  Scanner scanner(text);
  std::unique_ptr<Node> root = scanner.value();
  const std::string unit = detect_unit(text, *root);

  const Node* object = root.get();
  Insertion edit;
  bool planned = false;
  for (std::size_t depth = 0; depth < servers_path.size() && !planned; ++depth) {
    const std::string& key = servers_path[depth];
    const Member* found = nullptr;
    for (const auto& member : object->members)
      if (member.key == key) found = &member;
    if (!found) {
      Json rest = Json::object();
      Json* at = &rest;
      for (std::size_t idx = depth + 1; idx < servers_path.size(); ++idx) at = &((*at)[servers_path[idx]] = Json::object());
      (*at)[entry_key] = entry;
      edit = add_member(text, *object, key, rest, unit);
      planned = true;
    } else if (!found->value->is_object) {
      return common::Err("\"" + key + "\" in the existing config isn't a JSON object.");
    } else {
      object = found->value.get();
    }
  }
  if (!planned) {
    const Member* existing = nullptr;
    for (const auto& member : object->members)
      if (member.key == entry_key) existing = &member;
    // An entry the user switched to another transport (a URL where we start
    // a command, say) is replaced whole: our members beside theirs would
    // make an entry of two transports that the tool refuses or misreads.
    const bool same_transport =
        existing && transport_of(Json::parse(text.substr(existing->value->start,
                                                          existing->value->end - existing->value->start),
                                             nullptr, false)) == transport_of(entry);
    if (existing && existing->value->is_object && entry.is_object() && !entry.empty() && same_transport) {
      // Ours already: only the keys we write change, so whatever the user
      // added beside them (headers with a token, say) stays.
      std::vector<std::string> inner = servers_path;
      inner.push_back(entry_key);
      std::string out(text);
      for (const auto& [key, value] : entry.items()) {
        TRY_ASSIGN(out, merge_json_body(out, inner, key, value));
      }
      return out;
    }
    if (existing) {
      const std::string indent = line_indent(text, existing->key_start);
      // An object written on one line stays on one line.
      edit = Insertion{existing->value->start, existing->value->end - existing->value->start,
                       same_line(text, object->start, object->end) ? entry.dump() : render(entry, unit, indent)};
    } else {
      edit = add_member(text, *object, entry_key, entry, unit);
    }
  }
  std::string out(text.substr(0, edit.at));
  out += with_line_break(edit.text, line_break_of(text));
  out += text.substr(edit.at + edit.replace_length);
  return out;
}

}  // namespace
}  // namespace agent_connect
