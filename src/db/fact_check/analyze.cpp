/*
 * Turns a document and a table of facts into one JSON report of problems with the document's
 * claims. segments_of cuts the text into non-empty lines with their citations, and Checker takes
 * them in order, adding to its counters, its issue list and a per-fact entry map. Within a line,
 * citations are resolved first, because the number, date, verbatim and title checks compare
 * against the facts that step gathers. Both sides of each comparison pass through the same
 * scanners, so they meet in one normal form. The report is put together once every line has been
 * checked.
 */
#include "db/fact_check/analyze.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/text.hpp"
#include "db/fact_check/patterns.hpp"

namespace db::fact_check {
namespace {

using common::Json;

// Limit for document lines and fact statements quoted in issues. The ellipsis that cut appends
// comes on top of it, so a shortened text has 161 characters.
constexpr std::size_t kCutChars = 160;

constexpr const char* kLimits =
    "Checks citation validity, numbers and years, month+year dates, that a line citing a single fact states its "
    "employer/title/degree-style fields verbatim, and seniority words added to a stored title. It cannot catch "
    "other reworded claims that keep the same numbers and names, names or titles stored under field keys it "
    "doesn't recognise, or numbers written as words.";

// The marker quoted here must stay one that parse_comment accepts, or a writer who follows the
// advice would get the same warning again.
constexpr const char* kUncited =
    "This line makes a claim but cites no fact. Cite the fact(s) it comes from, or remove the line. (Use <!-- "
    "facts: none --> for lines that legitimately need no fact, like a name or contact line.)";

// Keys are lower case because string_fields lowers a field's key before looking it up: "Employer"
// matches, while "jobTitle" becomes "jobtitle" and does not match "job_title".
const std::vector<std::string>& verbatim_field_keys() {
  static const std::vector<std::string> keys = {
      "employer", "company", "organization", "org",    "client",     "institution",   "school", "university", "title",
      "job_title", "role",   "position",     "degree", "credential", "certification", "issuer", "project"};
  return keys;
}

// The comparison is exact, so a kind spelled "Role" would not get the verbatim check.
bool is_verbatim_kind(std::string_view kind) {
  static constexpr std::array<std::string_view, 7> kKinds = {"role",       "license",    "project",      "employer",
                                                             "education", "credential", "certification"};
  return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end();
}

struct Segment {
  std::string text;
  std::vector<Citation> citations;
  // Counted from 1 over all lines, blank and comment-only ones included, so it agrees with an
  // editor's numbering.
  std::size_t line = 0;
  bool is_heading = false;
  bool needs_no_fact = false;
};

std::string cut(std::string_view text) {
  if (common::char_count(text) <= kCutChars) return std::string(text);
  return std::string(common::first_chars(text, kCutChars)) + "\u2026";
}

// Comments are matched within one line at a time, and only citation comments are cut out; any
// other HTML comment stays in the segment's text.
std::vector<Segment> segments_of(std::string_view text) {
  std::vector<Segment> out;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_no;

    std::vector<Citation> citations;
    bool marker = false;
    std::string rest;
    std::size_t kept_from = 0;
    for (const CommentMatch& m : comment_matches(line)) {
      ParsedComment parsed = parse_comment(m.body);
      for (Citation& c : parsed.citations) citations.push_back(std::move(c));
      marker = marker || parsed.needs_no_fact;
      // Copies what lies between the previous comment and this one, so text on both sides of a
      // comment survives in one segment.
      rest.append(line.substr(kept_from, m.begin - kept_from));
      kept_from = m.end;
    }
    rest.append(line.substr(kept_from));
    const std::string trimmed(common::trim(rest));
    if (!trimmed.empty()) {
      Segment seg;
      seg.text = trimmed;
      seg.citations = std::move(citations);
      seg.line = line_no;
      seg.is_heading = trimmed.front() == '#';
      seg.needs_no_fact = marker;
      out.push_back(std::move(seg));
    } else if (!out.empty()) {
      // Blank lines reach this branch too but have nothing to hand over, so a comment attaches to
      // the nearest text above it even across blank lines. A comment before the first text has no
      // segment to join, and its citations are dropped.
      Segment& last = out.back();
      for (Citation& c : citations) last.citations.push_back(std::move(c));
      last.needs_no_fact = last.needs_no_fact || marker;
    }
  }
  return out;
}

// Without this, the "3." of a numbered list would count as a word in is_claim and as a number
// needing support in check.
std::string without_list_marker(const std::string& text) {
  Match m = list_marker_re().first(text);
  if (m.empty()) return text;
  return text.substr(m[0].end);
}

bool is_claim(const Segment& seg) {
  if (seg.is_heading) return std::any_of(seg.text.begin(), seg.text.end(), [](char c) { return c >= '0' && c <= '9'; });
  // "- Led a team" has three words after the marker and is no claim; "- Led a small team" has four
  // and is one.
  return common::split_white_space(without_list_marker(seg.text)).size() > 3;
}

// "March 5, 2020" -> "March 2020": the day of a full date is no number of
// the line.
std::string without_days(const std::string& text) {
  std::string out;
  std::size_t kept_from = 0;
  // Groups 1 to 3 are the month, its optional dot and the year, so "Sept. 5th, 2020" becomes
  // "Sept. 2020", which month_years_in can still read.
  for (const Match& m : month_day_year_re().all(text)) {
    out.append(text, kept_from, m[0].begin - kept_from);
    out.append(m[1].in(text));
    out.append(m[2].in(text));
    out += ' ';
    out.append(m[3].in(text));
    kept_from = m[0].end;
  }
  out.append(text, kept_from, std::string::npos);
  return out;
}

// A string is used without its JSON quotes. Any other value goes through its compact JSON form, so
// a numeric field 42 still offers "42" to numbers_in.
std::string value_text(const Json& value) {
  return value.is_string() ? value.get_ref<const std::string&>() : common::dump_compact(value);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// Good for one run: run moves the issues and entries into the report, and the counters are not
// reset. It keeps a reference to the table, which must outlive it.
class Checker {
 public:
  explicit Checker(const FactTable& table) : table_(table) {}

  Json run(std::string_view text) {
    for (const Segment& seg : segments_of(text)) check(seg);
    Json summary = Json::object();
    std::uint64_t errors = 0, warnings = 0;
    // The conditional picks the counter to add to, and whatever is not "error" counts as a
    // warning. This has to happen before issues_ is moved into the report.
    for (const Json& issue : issues_) (issue["severity"] == "error" ? errors : warnings) += 1;
    summary["claim_lines"] = claim_lines_;
    summary["cited_lines"] = cited_lines_;
    summary["uncited_claims"] = uncited_claims_;
    // Missing and inaccessible facts get no entry, so they are not counted here.
    summary["distinct_facts_cited"] = static_cast<std::uint64_t>(entries_.size());
    summary["errors"] = errors;
    summary["warnings"] = warnings;
    Json report = Json::object();
    // A single warning is enough to make this false.
    report["ok"] = issues_.empty();
    report["summary"] = std::move(summary);
    report["issues"] = std::move(issues_);
    Json facts = Json::array();
    // Map order sorts the list by fact id, whatever the order of citation.
    for (auto& [id, entry] : entries_) facts.push_back(std::move(entry));
    report["facts"] = std::move(facts);
    report["limits"] = kLimits;
    return report;
  }

 private:
  // fact_ref names the citation when the problem lies with one fact, and is null when it concerns
  // the line as a whole.
  void raise(const Segment& seg, const char* severity, const char* type, std::string message, Json fact_ref) {
    Json issue = Json::object();
    issue["severity"] = severity;
    issue["type"] = type;
    issue["line"] = static_cast<std::uint64_t>(seg.line);
    issue["text"] = cut(seg.text);
    issue["message"] = std::move(message);
    issue["fact_ref"] = std::move(fact_ref);
    issues_.push_back(std::move(issue));
  }

  void check(const Segment& seg) {
    const bool claim = is_claim(seg);
    if (claim) ++claim_lines_;
    // The no-fact marker matters only in this branch: a line that carries both a marker and
    // citations still has its citations checked.
    if (seg.citations.empty()) {
      if (claim && !seg.needs_no_fact) {
        ++uncited_claims_;
        raise(seg, "warning", "uncited_claim", kUncited, nullptr);
      }
      return;
    }
    // Counts cited lines that are no claims as well, so this total can exceed claim_lines.
    ++cited_lines_;
    TextSet allowed;
    std::vector<const CheckedFact*> resolved;
    for (const Citation& citation : seg.citations) {
      auto found = table_.find(citation.id);
      if (found == table_.end()) {
        raise(seg, "error", "missing_fact",
              fmt::format("Cited fact '{}' does not exist (it may have been deleted).", citation.id), citation.id);
        continue;
      }
      const CheckedFact& fact = found->second;
      if (fact.status == "inaccessible") {
        raise(seg, "error", "inaccessible_fact",
              fmt::format("Cited fact {} is in a fact domain this agent has not been granted, so it can't be "
                          "checked or used.",
                          citation.id),
              citation.id);
        continue;
      }
      // Reached for rejected and unconfirmed facts too, so such a line gets the status error
      // without number errors on top for figures the fact does state.
      allowed.merge(numbers_in(fact.statement));
      if (fact.fields.is_object())
        for (const auto& [key, value] : fact.fields.items()) allowed.merge(numbers_in(value_text(value)));

      const std::string ref = citation.ref();
      // Any difference counts, and a citation without a version is never stale: with the fact at
      // v3, "@v2" is stale and a bare id is not.
      const bool stale = citation.version && *citation.version != fact.version;
      // One entry per fact for the whole document: cited_version stays that of the first citation,
      // while stale turns true at the first stale citation and never goes back.
      auto entry = entries_.find(fact.id);
      if (entry == entries_.end()) {
        Json e = Json::object();
        e["id"] = fact.id;
        e["status"] = fact.status;
        e["cited_version"] = citation.version ? Json(*citation.version) : Json(nullptr);
        e["current_version"] = fact.version;
        e["stale"] = stale;
        entries_.emplace(fact.id, std::move(e));
      } else if (stale) {
        entry->second["stale"] = true;
      }

      // The disputed flag is looked at only for confirmed facts. A status other than
      // user_confirmed and rejected ends as unconfirmed_fact.
      if (fact.status == "user_confirmed") {
        if (fact.disputed)
          raise(seg, "warning", "disputed_fact",
                fmt::format("Cited fact {} is disputed: another source disagrees and the user hasn't decided which "
                            "is right. Avoid relying on it, or tell the user this line is unsettled.",
                            ref),
                ref);
      } else if (fact.status == "rejected") {
        raise(seg, "error", "rejected_fact",
              fmt::format("Cited fact {} was rejected by the user and must not be used.", ref), ref);
      } else {
        raise(seg, "error", "unconfirmed_fact", fmt::format("Cited fact {} has not been confirmed by the user yet.", ref),
              ref);
      }
      if (stale)
        raise(seg, "warning", "stale_citation",
              fmt::format("Cited {} but the fact is now at v{} \u2014 its wording or values were edited since this "
                          "was written. Re-check this line against the current fact: {}",
                          ref, fact.version, cut(fact.statement)),
              ref);
      resolved.push_back(&fact);
    }

    // "3. Joined March 5, 2020" is reduced to "Joined March 2020", so 2020 is the only number that
    // needs support.
    const std::string dated = without_days(without_list_marker(seg.text));
    std::vector<std::string> unsupported;
    for (const std::string& number : numbers_in(dated))
      if (!allowed.count(number)) unsupported.push_back(number);
    // An empty allowed set, as when no citation resolved, raises no number issue.
    if (!unsupported.empty() && !allowed.empty())
      raise(seg, "error", "unsupported_number",
            fmt::format("Number(s) {} appear here but in none of the facts cited for this line. Fix the number to "
                        "match the fact, or cite the fact that supports it.",
                        join(unsupported, ", ")),
            nullptr);
    if (resolved.empty()) return;

    TextSet fact_dates;
    for (const CheckedFact* fact : resolved) {
      fact_dates.merge(month_years_in(fact->statement));
      if (fact->fields.is_object())
        for (const auto& [key, value] : fact->fields.items())
          if (value.is_string()) fact_dates.merge(month_years_in(value.get_ref<const std::string&>()));
    }
    std::vector<std::string> bad_dates;
    for (const std::string& date : month_years_in(dated)) {
      const std::string year = date.substr(date.find(' ') + 1);
      // A date is reported here only if its year is supported. For a fact saying "March 2020", the
      // line's "May 2020" is a bad date, while "May 2021" is left to the number check, which
      // reports 2021.
      if (!fact_dates.count(date) && allowed.count(year)) bad_dates.push_back(date);
    }
    if (!bad_dates.empty())
      raise(seg, "error", "unsupported_date",
            fmt::format("Date(s) {} appear here but the cited facts don't state that month and year together. Use "
                        "the dates exactly as the fact gives them.",
                        join(bad_dates, ", ")),
            nullptr);

    const std::string normalized = normalize_words(seg.text);
    // A line drawing on several facts need not repeat every name in them, so this asks for exactly
    // one. Unresolved citations do not count: one good and one missing citation still lead here.
    if (resolved.size() == 1 && is_verbatim_kind(resolved.front()->kind)) {
      std::vector<std::string> problems;
      // Both texts are normalized to words with a space on each side, so "Acme" is not found
      // inside "Acmetron", while a stored "ACME, Inc." matches "Acme Inc".
      for (const auto& [key, value] : string_fields(resolved.front()->fields, verbatim_field_keys()))
        if (normalized.find(normalize_words(value)) == std::string::npos)
          problems.push_back(fmt::format("{} '{}'", key, value));
      if (!problems.empty())
        raise(seg, "error", "field_not_verbatim",
              fmt::format("This line cites {} but doesn't contain its exact {}. Write names and titles exactly as "
                          "the fact stores them (case and punctuation aside).",
                          resolved.front()->id, join(problems, " and ")),
              nullptr);
    }
    // Unlike the verbatim check, this covers all resolved facts, whatever their number or kind.
    for (auto& [code, message] : inflated_titles(normalized, resolved))
      raise(seg, "error", "title_inflation", std::move(message), nullptr);
  }

  const FactTable& table_;
  Json issues_ = Json::array();
  std::map<std::string, Json> entries_;
  std::uint64_t claim_lines_ = 0, cited_lines_ = 0, uncited_claims_ = 0;
};

}  // namespace

// Each call gets a Checker of its own, so concurrent calls share no counters or issues.
Json analyze(std::string_view text, const FactTable& table) { return Checker(table).run(text); }

}  // namespace db::fact_check
