// Bounding how deep a page nests, and how many attributes a tag carries,
// before the HTML parser sees it. The parser looks through every open
// element at each new block (is there a paragraph to close?), so a page of
// nothing but nested tags costs it time that grows with the square of their
// number: 100,000 nested <div> take it minutes. It also compares each new
// attribute with every earlier one of its tag, so one tag of 200,000
// attributes costs it as much. Tags below the depth bound are dropped (each
// becomes a space, so the words around it stay apart) and attributes past
// the count bound are left out of their tag; the text is kept whole.
// Ordinary pages never get near either bound and pass through unchanged.
#include <algorithm>
#include <array>
#include <string>

#include "common/text.hpp"
#include "ingestion/extract/markup.hpp"

namespace ingestion {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9'); }

// Elements that never hold others, or that the parser closes of its own
// accord when the next one comes: neither makes the page deeper.
constexpr std::array<std::string_view, 33> kNotNesting = {
    "area", "base",     "br",    "col",    "embed", "hr",    "img",   "input", "link",  "meta", "param",
    "source", "track",  "wbr",   "p",      "li",    "dt",    "dd",    "option", "optgroup", "tr", "td",
    "th",   "thead",    "tbody", "tfoot",  "colgroup", "rb", "rt",    "rtc",   "rp",    "html", "head"};

// Elements whose content is text up to their own end tag.
constexpr std::array<std::string_view, 8> kRawText = {"script", "style",    "textarea", "title",
                                                      "xmp",    "iframe",   "noembed",  "noframes"};

// The longest name either list holds.
constexpr std::size_t kLongestListed = 8;
constexpr auto kFits = [](std::string_view name) { return name.size() <= kLongestListed; };
static_assert(std::all_of(kNotNesting.begin(), kNotNesting.end(), kFits) &&
              std::all_of(kRawText.begin(), kRawText.end(), kFits));

char ascii_small(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `name` (any letter case) is one of `names`, which are in small
// letters: the name is folded once, not once per entry.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  if (name.size() > kLongestListed) return false;
  char folded[kLongestListed];
  for (std::size_t i = 0; i < name.size(); ++i) folded[i] = ascii_small(name[i]);
  const std::string_view small(folded, name.size());
  return std::find(names.begin(), names.end(), small) != names.end();
}

// Where the tag that opens at `at` ends (one past its ">"), quoted
// attribute values skipped; npos when the text ends first.
std::size_t tag_end(std::string_view html, std::size_t at) {
  char quote = 0;
  for (std::size_t i = at; i < html.size(); ++i) {
    const char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      if (i > 0 && html[i - 1] == '=') quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Where "</name" (any letter case) next starts from `from`; npos if never.
std::size_t raw_text_end(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
    if (html.size() - at - 2 >= name.size() && common::ascii_iequals(html.substr(at + 2, name.size()), name))
      return at;
  }
  return std::string_view::npos;
}

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/'; }

// Where the tag must be cut to keep at most `max_attributes` attributes
// (the attributes from there on go; the tag's own end, "/>" or ">", stays),
// or npos when it has no more. `at` is where its attributes begin, just
// after the name.
std::size_t attribute_cut(std::string_view tag, std::size_t at, std::size_t max_attributes) {
  std::size_t count = 0;
  std::size_t i = at;
  const std::size_t stop = tag.size() - 1;  // the closing ">"
  while (i < stop) {
    while (i < stop && is_tag_space(tag[i])) ++i;
    if (i >= stop) break;
    if (count == max_attributes) return i;
    ++count;
    // The name, up to "=", a space or the end.
    while (i < stop && !is_tag_space(tag[i]) && tag[i] != '=') ++i;
    std::size_t after_name = i;
    while (after_name < stop && is_tag_space(tag[after_name]) && tag[after_name] != '/') ++after_name;
    if (after_name < stop && tag[after_name] == '=') {
      i = after_name + 1;
      while (i < stop && is_tag_space(tag[i]) && tag[i] != '/') ++i;
      if (i < stop && (tag[i] == '"' || tag[i] == '\'')) {
        const std::size_t close = tag.find(tag[i], i + 1);
        i = close == std::string_view::npos || close > stop ? stop : close + 1;
      } else {
        while (i < stop && tag[i] != ' ' && tag[i] != '\t' && tag[i] != '\n' && tag[i] != '\r' && tag[i] != '\f')
          ++i;
      }
    }
  }
  return std::string_view::npos;
}

// The page as it is handed on: nothing is copied before the first change,
// and a page that needs none is handed on as it came.
class Edits {
 public:
  Edits(std::string_view html, std::string& storage) : html_(html), out_(storage) {}

  // Puts `with` in place of the page's bytes [from, to).
  void replace(std::size_t from, std::size_t to, std::string_view with) {
    if (!changed_) {
      out_.clear();
      out_.reserve(html_.size());
      changed_ = true;
    }
    out_.append(html_, kept_, from - kept_);
    out_.append(with);
    kept_ = to;
  }

  // The start tag [at, at + tag.size()) with at most `max_attributes`.
  void bound_tag(std::size_t at, std::string_view tag, std::size_t attributes_at, std::size_t max_attributes) {
    const std::size_t cut = attribute_cut(tag, attributes_at, max_attributes);
    if (cut == std::string_view::npos) return;
    const bool self_closing = tag.size() >= 2 && tag[tag.size() - 2] == '/';
    replace(at + cut, at + tag.size(), self_closing ? "/>" : ">");
  }

  std::string_view finish() {
    if (!changed_) return html_;
    out_.append(html_, kept_);
    return out_;
  }

 private:
  std::string_view html_;
  std::string& out_;
  std::size_t kept_ = 0;  // the page's bytes before this are handed on
  bool changed_ = false;
};

}  // namespace

std::string_view bound_html_nesting(std::string_view html, std::string& storage, std::size_t max_depth,
                                    std::size_t max_attributes) {
  Edits edits(html, storage);
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    i = lt;
    if (html.substr(lt, 4) == "<!--") {
      const std::size_t close = html.find("-->", lt + 4);
      i = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    const bool closing = lt + 1 < html.size() && html[lt + 1] == '/';
    const std::size_t name_at = lt + 1 + (closing ? 1 : 0);
    if (name_at >= html.size() || !is_ascii_alpha(html[name_at])) {
      // "<!DOCTYPE", "<?xml", or a "<" that is text: no element.
      i = lt + 1;
      continue;
    }
    std::size_t name_end = name_at;
    while (name_end < html.size() && is_ascii_alnum(html[name_end])) ++name_end;
    const std::string_view name = html.substr(name_at, name_end - name_at);
    const std::size_t end = tag_end(html, name_end);
    if (end == std::string_view::npos) break;  // the rest is handed on as it is
    const std::string_view tag = html.substr(lt, end - lt);
    const std::size_t attributes_at = name_end - lt;
    i = end;
    if (!closing && listed(kRawText, name)) {
      const std::size_t close = raw_text_end(html, end, name);
      edits.bound_tag(lt, tag, attributes_at, max_attributes);
      i = close == std::string_view::npos ? html.size() : close;
      continue;
    }
    const bool self_closing = tag.size() >= 2 && tag[tag.size() - 2] == '/';
    if (listed(kNotNesting, name) || listed(kRawText, name) || (self_closing && !closing)) {
      if (!closing) edits.bound_tag(lt, tag, attributes_at, max_attributes);
      continue;
    }
    if (closing) {
      if (depth == 0) continue;
      if (depth > max_depth) edits.replace(lt, end, " ");
      --depth;
      continue;
    }
    ++depth;
    if (depth > max_depth)
      edits.replace(lt, end, " ");
    else
      edits.bound_tag(lt, tag, attributes_at, max_attributes);
  }
  return edits.finish();
}

std::string bound_html_nesting(std::string_view html, std::size_t max_depth, std::size_t max_attributes) {
  std::string storage;
  return std::string(bound_html_nesting(html, storage, max_depth, max_attributes));
}

}  // namespace ingestion
