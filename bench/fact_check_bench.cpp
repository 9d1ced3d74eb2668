// The fact checker on agent-sized documents: the citation-comment scan over
// 1 MB of unclosed "<!-- facts:" openers (the hostile case) and the whole
// claim check of a 1 MB résumé-like document, each next to its floor from
// the same run: one pass that only counts the "<!--" openers of the text.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "db/fact_check/analyze.hpp"
#include "db/fact_check/patterns.hpp"

namespace {

// Keeps the fastest run, since interruptions by other work only add time.
template <class F>
double best_seconds(int runs, F&& f) {
  double best = 1e9;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Resuming one byte after a match finds every opener, because "<!--" cannot overlap itself.
std::size_t count_openers(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = text.find("<!--"); pos != std::string_view::npos; pos = text.find("<!--", pos + 1)) ++n;
  return n;
}

void report(const char* label, const std::string& text, double ours, double floor) {
  std::printf("%-34s ratio %6.1fx  ours %8.3f ms  floor (opener count) %7.3f ms  (%zu bytes)\n", label, ours / floor,
              ours * 1e3, floor * 1e3, text.size());
}

}  // namespace

int main() {
  // The repeated piece is 20 bytes, so the text holds 50,000 openers and no closer. A scan that
  // searched to the end of the text from each opener would step over about 25 billion bytes.
  std::string hostile;
  while (hostile.size() < 1000000) hostile += "<!-- facts: fact-ab ";
  // Collects every result and decides the exit code, so the compiler cannot drop the measured
  // calls as unused.
  std::size_t sink = 0;
  const double scan = best_seconds(5, [&] { sink += db::fact_check::comment_matches(hostile).size(); });
  const double floor_hostile = best_seconds(5, [&] { sink += count_openers(hostile); });
  report("comment scan, unclosed openers", hostile, scan, floor_hostile);
  const double check = best_seconds(3, [&] { sink += db::fact_check::analyze(hostile, {}).size(); });
  report("claim check, unclosed openers", hostile, check, floor_hostile);

  // The id and version match the citation fact-a1@v2 in the text below, so the check has a fact to
  // look up.
  db::fact_check::FactTable table;
  db::fact_check::CheckedFact fact;
  fact.id = "fact-a1";
  fact.status = "user_confirmed";
  fact.statement = "Led 12 engineers at Acme Corp from March 2019 to May 2021";
  fact.fields = {{"employer", "Acme Corp"}, {"title", "Engineering Manager"}};
  fact.kind = "role";
  fact.version = 2;
  table.emplace(fact.id, fact);
  std::string resume;
  while (resume.size() < 1000000)
    resume += "- Led 12 engineers as Engineering Manager at Acme Corp from March 2019 <!-- facts: fact-a1@v2 -->\n"
              "Built a billing pipeline for the sales team in 2020\n\n";
  const double typical = best_seconds(3, [&] { sink += db::fact_check::analyze(resume, table).size(); });
  // Measured anew because openers are rarer here, one per 151 bytes instead of one per 20, and the
  // floor depends on the text.
  const double floor_typical = best_seconds(5, [&] { sink += count_openers(resume); });
  report("claim check, 1 MB document", resume, typical, floor_typical);
  return sink == 0 ? 1 : 0;
}
