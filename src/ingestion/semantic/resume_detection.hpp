// Recognising a résumé (by its file name or its section headings) and the
// person a file name names, and the graph step that records a résumé's
// author and employers. The recognisers are pure; the graph step opens its
// own connections and never fails its caller.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ingestion::resume_detection {

// Whether one of the pieces of `text` between characters that are neither
// letters nor digits equals `word` byte for byte (callers pass lower case).
bool contains_word(std::string_view text, std::string_view word);

// The start of `text` (256 KiB, never cutting a character) that the
// recognisers and the graph step read.
std::string_view resume_window(std::string_view text);

// How many of the 8 sections ("experience", "education", "skills", ...) the
// window of the text has a heading for: a Markdown heading, or a short line
// of its own, that is the section's name, alone or after at most two
// qualifying words ("Work Experience"). Words in sentences, list items,
// front matter and code blocks do not count.
std::size_t count_section_headings(std::string_view text);

// The first lines of the window of the text (after any front matter): where
// a résumé names its author.
std::string_view header_lines(std::string_view text);

// The file stem holds the word "resume" or "cv" or the phrase "curriculum
// vitae"; else the text has headings for at least 2 of the 8 sections.
bool is_resume_like(std::string_view path, std::string_view text);

// Pieces starting at every upper-case character that directly follows a
// lower-case one: "FirstLastCV" -> First, Last, CV; "XMLParser" stays whole.
std::vector<std::string> split_camel_case(std::string_view text);

// "first_last_resume_2024.pdf" -> "First Last": only for stems with a
// "resume", "cv" or "curriculum" piece, and only with 2 to 4 name parts.
std::optional<std::string> extract_person_from_filename(std::string_view path);

}  // namespace ingestion::resume_detection

namespace ingestion {

struct ResumeAuthor {
  std::string name;
  std::string detected_via;  // "filename" or "header"
};

// What the graph step writes for one résumé, found from its text alone.
struct ResumeFindings {
  std::string file_name;
  ResumeAuthor author;
  std::vector<std::pair<std::string, double>> organizations;  // name, confidence; at most 5
};

// The reading half of the graph step (pure: it may run on any thread):
// nothing for a file that is not résumé-like or names no author.
std::optional<ResumeFindings> find_resume_entities(const std::string& file_path, std::string_view text);

// The writing half: the author (a person the graph knows by that name keeps
// its entity), AUTHOR_OF, the organisations and WORKS_FOR.
void record_resume_entities(const std::string& db_path, const ResumeFindings& found);

// Both halves. For a résumé-like file, read within its window: the author
// (from the file name when the text confirms it, else the first sure person
// of its first lines) AUTHOR_OF the file name,
// and up to 5 organisations of the text, each as WORKS_FOR. A person the
// graph knows by that name keeps its entity. Problems go to standard error.
void auto_extract_resume_entities(const std::string& db_path, const std::string& file_path,
                                  std::string_view text);

}  // namespace ingestion
