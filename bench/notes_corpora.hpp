// The generated notes the benchmarks index: their words and the personal
// notes vault (front matter, headings, lists, wiki links), the same files
// for every benchmark that writes them.
#pragma once

#include <cmath>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_support.hpp"

namespace bench {

// The words of the generated notes: common English words first, then
// made-up ones, drawn with weight 1 / (rank + 10) so that a few words are
// frequent and most are rare, as in written text; the vocabulary each
// indexer keeps then grows with the notes as it would.
inline std::vector<std::string> note_words() {
  std::vector<std::string> words = {"the", "of", "and", "to", "in", "a", "is", "that", "for", "it",
                                    "as", "with", "on", "by", "meeting", "project", "report", "budget",
                                    "team", "review", "plan", "customer", "design", "release", "data"};
  std::mt19937 rng(11);
  static const char* syllables[] = {"ba", "ko", "ri", "tem", "lan", "sor", "vi", "mu", "den", "pa",
                                    "gor", "shi", "el", "tra", "no", "qui", "zam", "fe", "lo", "dra"};
  std::uniform_int_distribution<int> pick(0, 19), length(2, 4);
  std::set<std::string> seen(words.begin(), words.end());
  while (words.size() < 10000) {
    std::string w;
    for (int i = length(rng); i > 0; --i) w += syllables[pick(rng)];
    if (seen.insert(w).second) words.push_back(w);
  }
  return words;
}

// A personal notes vault: `count` Markdown notes of 100 to 5,000 words
// (log-uniform, so most are short and a few long), each with YAML front
// matter (title, date, tags), a heading, sections under second-level
// headings, bullet and numbered lists, [[wiki links]] to other notes'
// titles and words such as "experience", "skills" and "education" in
// ordinary sentences, as a person's notes hold them.
template <class OnFile>
void write_notes_vault(const std::filesystem::path& dir, std::size_t count, OnFile on_file) {
  std::mt19937 rng(13);
  const std::vector<std::string> vocabulary = note_words();
  std::vector<double> weights;
  for (std::size_t k = 0; k < vocabulary.size(); ++k) weights.push_back(1.0 / static_cast<double>(k + 10));
  std::discrete_distribution<std::size_t> word(weights.begin(), weights.end());
  std::uniform_real_distribution<double> log_words(std::log(100.0), std::log(5000.0));
  std::uniform_int_distribution<int> para(15, 120), items(2, 6), kind(0, 9), day(1, 28), month(1, 12);
  std::uniform_int_distribution<std::size_t> other(0, count - 1);
  static const char* sections[] = {"Context", "Notes", "Decisions", "Open questions", "Next steps",
                                   "Experience so far", "Skills to practise", "Education", "Summary", "Links"};
  static const char* tags[] = {"work", "home", "reading", "project", "health", "travel", "ideas", "people"};
  auto title_of = [&](std::size_t i) {
    return fmt::format("{} {} {}", vocabulary[25 + i % 200], vocabulary[225 + i / 200 % 400], i);
  };
  auto sentence = [&](int n) {
    std::string text;
    for (int w = 0; w < n; ++w) {
      if (w > 0) text += ' ';
      text += vocabulary[word(rng)];
    }
    return text;
  };
  std::filesystem::create_directories(dir / "journal");
  std::filesystem::create_directories(dir / "projects");
  for (std::size_t i = 0; i < count; ++i) {
    const int words = static_cast<int>(std::exp(log_words(rng)));
    std::string text = fmt::format("---\ntitle: {}\ndate: 2026-{:02}-{:02}\ntags: [{}, {}]\n---\n\n# {}\n\n",
                                   title_of(i), month(rng), day(rng), tags[i % 8], tags[(i / 8) % 8], title_of(i));
    for (int written = 0, section = 0; written < words; ++section) {
      text += fmt::format("## {}\n\n", sections[(i + static_cast<std::size_t>(section)) % 10]);
      const int n = std::min(para(rng), std::max(words - written, 8));
      switch (kind(rng)) {
        case 0:
        case 1: {  // a list
          const int k = items(rng);
          for (int item = 0; item < k; ++item)
            text += fmt::format("{} {}\n", kind(rng) < 5 ? "-" : fmt::format("{}.", item + 1), sentence(n / k + 1));
          text += "\n";
          break;
        }
        case 2:  // a paragraph with links to other notes
          text += fmt::format("{} [[{}]] {} [[{}]].\n\n", sentence(n / 2), title_of(other(rng)), sentence(n / 2),
                              title_of(other(rng)));
          break;
        case 3:  // the words a résumé's sections are named after, in a sentence
          text += fmt::format("My experience with {} taught me the skills {} needs; the education {}.\n\n",
                              sentence(3), sentence(n / 2), sentence(n / 2));
          break;
        default:
          text += sentence(n) + ".\n\n";
      }
      written += n;
    }
    const std::filesystem::path path = dir / (i % 3 == 0 ? "journal" : "projects") / fmt::format("note-{}.md", i);
    test_support::write_file(path, text);
    on_file(path, text);
  }
}

}  // namespace bench
