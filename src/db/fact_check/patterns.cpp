#include "db/fact_check/patterns.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

#include "common/text.hpp"

namespace db::fact_check {
namespace {

// Decodes one UTF-8 scalar at `pos`; an invalid byte reads as itself (so it
// is never white space) with length 1.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t need = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (need == 0 || pos + need > text.size()) {
    length = 1;
    return lead;
  }
  length = need;
  if (need == 1) return lead;
  std::u32string cps = common::decode_utf8(text.substr(pos, need));
  if (cps.size() != 1 || cps[0] == 0xFFFD) {
    length = 1;
    return lead;
  }
  return cps[0];
}

// Skips Unicode white space from `pos`.
std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t length = 1;
    const char32_t cp = decode_at(text, pos, length);
    if (!common::is_white_space(cp)) break;
    pos += length;
  }
  return pos;
}

bool ascii_ieq(char a, char lower) { return a == lower || (a >= 'A' && a <= 'Z' && a - 'A' + 'a' == lower); }

// The end of the header `ws* fact[s] ws* :` starting just after "<!--", or
// npos when the text there is no citation header.
std::size_t header_end(std::string_view text, std::size_t pos) {
  pos = skip_space(text, pos);
  static constexpr std::string_view kWord = "fact";
  if (text.size() - pos < kWord.size()) return std::string_view::npos;
  for (std::size_t i = 0; i < kWord.size(); ++i)
    if (!ascii_ieq(text[pos + i], kWord[i])) return std::string_view::npos;
  pos += kWord.size();
  // "facts?" then white space then ":": try with the "s" first, as the
  // backtracking engine would, then without it.
  auto after = [&](std::size_t at) -> std::size_t {
    at = skip_space(text, at);
    return at < text.size() && text[at] == ':' ? at + 1 : std::string_view::npos;
  };
  if (pos < text.size() && ascii_ieq(text[pos], 's')) {
    if (std::size_t end = after(pos + 1); end != std::string_view::npos) return end;
  }
  return after(pos);
}

const char* kMonths =
    "jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?|sep(?:t(?:ember)?)?|"
    "oct(?:ober)?|nov(?:ember)?|dec(?:ember)?";

std::string with_months(const char* before, const char* after) {
  return std::string(before) + kMonths + after;
}

}  // namespace

std::vector<CommentMatch> comment_matches(std::string_view text) {
  std::vector<CommentMatch> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find("<!--", pos);
    if (open == std::string_view::npos) break;
    const std::size_t body = header_end(text, open + 4);
    if (body == std::string_view::npos) {
      pos = open + 1;
      continue;
    }
    const std::size_t close = text.find("-->", body);
    // No closing mark after this header means none after any later one
    // either: the scan ends here instead of retrying every opener.
    if (close == std::string_view::npos) break;
    out.push_back({open, close + 3, text.substr(body, close - body)});
    pos = close + 3;
  }
  return out;
}

bool has_citation_comment(std::string_view text) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find("<!--", pos);
    if (open == std::string_view::npos) return false;
    const std::size_t body = header_end(text, open + 4);
    if (body != std::string_view::npos) return text.find("-->", body) != std::string_view::npos;
    pos = open + 1;
  }
}

Pattern::Pattern(const std::string& expression) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.c_str()), expression.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error_code, &error_offset, nullptr);
  if (!code) {
    std::fprintf(stderr, "valid regex\n");
    std::abort();
  }
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is unavailable
  code_ = code;
}

Pattern::~Pattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

Match Pattern::first(std::string_view text, std::size_t start) const {
  auto* code = static_cast<pcre2_code*>(code_);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  Match out;
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, data, nullptr);
  if (rc > 0) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    const std::uint32_t pairs = pcre2_get_ovector_count(data);
    out.resize(pairs);
    for (std::uint32_t i = 0; i < pairs; ++i) {
      if (ovector[2 * i] == PCRE2_UNSET) continue;
      out[i] = {ovector[2 * i], ovector[2 * i + 1]};
    }
  }
  pcre2_match_data_free(data);
  return out;
}

std::vector<Match> Pattern::all(std::string_view text) const {
  std::vector<Match> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    Match m = first(text, start);
    if (m.empty()) break;
    // None of the fixed patterns matches the empty text; step past one anyway.
    start = m[0].end > m[0].begin ? m[0].end : m[0].end + 1;
    out.push_back(std::move(m));
  }
  return out;
}

const Pattern& ref_re() {
  static const Pattern p("(?i)(fact-[0-9a-f-]+)(?:@v(\\d+))?");
  return p;
}

const Pattern& list_marker_re() {
  static const Pattern p("^\\s*(?:[-*+]|\\d+[.)])\\s+");
  return p;
}

const Pattern& number_re() {
  static const Pattern p("\\d[\\d,]*(?:\\.\\d+)?");
  return p;
}

const Pattern& month_year_re() {
  static const Pattern p(with_months("(?i)\\b(", ")\\b\\.?\\s+(?:\\d{1,2}(?:st|nd|rd|th)?,?\\s+)?(\\d{4})\\b"));
  return p;
}

const Pattern& month_day_year_re() {
  static const Pattern p(with_months("(?i)\\b(", ")\\b(\\.?)\\s+\\d{1,2}(?:st|nd|rd|th)?,?\\s+(\\d{4})\\b"));
  return p;
}

}  // namespace db::fact_check
