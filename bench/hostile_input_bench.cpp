// What hostile inputs cost, next to their floor in the same run:
//  - masking the debug-log line of a 200 KB request body made of bearer
//    tokens, against one pass that only counts the body's characters;
//  - the résumé step on an 8 MiB page with a person's name on every line
//    and the section words of a résumé, against the same step on a one-page
//    résumé (a real encrypted database in a temporary folder, both).
// Medians of five runs; ratio first.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "db/schema.hpp"
#include "ingestion/semantic/resume_detection.hpp"
#include "mcp_server/debug_log.hpp"
#include "test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[2];
}

void report(const char* what, double ours, const char* floor_name, double floor) {
  std::printf("%-44s ratio %8.2f   ours %10.3f ms   %s %10.3f ms\n", what, ours / floor, ours, floor_name, floor);
}

}  // namespace

int main() {
  std::string body = "Raw Body: ";
  while (body.size() < 200 * 1024) body += "Bearer abcdefghijklmnopqrstuvwxyz0123456789 ";
  std::size_t sink = 0;
  const double mask = median_ms([&] { sink += mcp_server::debug_log_text(body).size(); });
  const double count = median_ms([&] { sink += common::char_count(body); });
  report("debug-log line of a 200 KB body of tokens", mask, "count chars", count);

  test_support::TempVault vault;
  if (!db::initialize_schema(vault.db_path())) return 1;
  std::string page = "Ann Lee\nExperience\nEducation\n";
  while (page.size() < (8u << 20)) page += "Bob Fay and Cy Dee wrote this line of the reference.\n";
  const std::string resume =
      "Ann Lee\nSoftware engineer\n\nExperience\nAlpha Inc\nBeta Corp\n\nEducation\nState University\n";
  const double long_page =
      median_ms([&] { ingestion::auto_extract_resume_entities(vault.db_path(), "/vault/page.html", page); });
  const double one_page =
      median_ms([&] { ingestion::auto_extract_resume_entities(vault.db_path(), "/vault/cv.md", resume); });
  report("resume step on an 8 MiB page of names", long_page, "one-page resume", one_page);
  return sink == 0 ? 1 : 0;
}
