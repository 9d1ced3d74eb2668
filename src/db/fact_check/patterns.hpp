// The fact checker's patterns. Citation comments are found by a linear scan
// (an agent's document full of unclosed "<!--" must not cost quadratic
// time); the other five patterns are PCRE2 expressions with Unicode digit,
// white-space and word-boundary classes (UTF + UCP), each compiled once per
// process on first use and shared read-only by every thread. A fixed pattern
// that fails to compile stops the process with "valid regex".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace db::fact_check {

// One citation comment "<!--" ws* "fact" ["s"] ws* ":" body "-->" (letters of
// "facts" in any case, the body the shortest run up to the first "-->").
// Offsets are bytes into the scanned text.
struct CommentMatch {
  std::size_t begin = 0;  // at "<!--"
  std::size_t end = 0;    // just past "-->"
  std::string_view body;
};

// Every citation comment of the text, left to right, without overlap; the
// leftmost-first matches of "(?is)<!--\s*facts?\s*:(.*?)-->". Linear time.
std::vector<CommentMatch> comment_matches(std::string_view text);
// Whether the text holds at least one citation comment.
bool has_citation_comment(std::string_view text);

// A compiled pattern. Matches report byte offsets of the whole match and of
// each group; an unset group has begin == npos.
struct Group {
  std::size_t begin = std::string_view::npos;
  std::size_t end = std::string_view::npos;
  bool matched() const { return begin != std::string_view::npos; }
  std::string_view in(std::string_view text) const {
    return matched() ? text.substr(begin, end - begin) : std::string_view();
  }
};
using Match = std::vector<Group>;  // [0] the whole match, [n] group n

class Pattern {
 public:
  explicit Pattern(const std::string& expression);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Every match, left to right, without overlap.
  std::vector<Match> all(std::string_view text) const;
  // The first match at or after `start`, or an empty vector.
  Match first(std::string_view text, std::size_t start = 0) const;

 private:
  void* code_ = nullptr;  // pcre2_code_8
};

const Pattern& ref_re();            // (?i)(fact-[0-9a-f-]+)(?:@v(\d+))?
const Pattern& list_marker_re();    // ^\s*(?:[-*+]|\d+[.)])\s+
const Pattern& number_re();         // \d[\d,]*(?:\.\d+)?
const Pattern& month_year_re();     // month, optional day, four-digit year
const Pattern& month_day_year_re(); // month, day and year

}  // namespace db::fact_check
