// Recognising a résumé (by its file name or its section headings) and the
// person a file name names, and the graph step that records a résumé's
// author and employers. The recognisers are pure; the graph step opens its
// own connections and never fails its caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ingestion::resume_detection {

// Whether one of the pieces of `text` between characters that are neither
// letters nor digits equals `word` byte for byte (callers pass lower case).
bool contains_word(std::string_view text, std::string_view word);

// The start of `text` (256 KiB, never cutting a character) that the
// recognisers and the graph step read.
std::string_view resume_window(std::string_view text);

// The file stem holds the word "resume" or "cv" or the phrase "curriculum
// vitae"; else the window of the text holds at least 2 of the 8 section
// headings.
bool is_resume_like(std::string_view path, std::string_view text);

// Pieces starting at every upper-case character that directly follows a
// lower-case one: "FirstLastCV" -> First, Last, CV; "XMLParser" stays whole.
std::vector<std::string> split_camel_case(std::string_view text);

// "first_last_resume_2024.pdf" -> "First Last": only for stems with a
// "resume", "cv" or "curriculum" piece, and only with 2 to 4 name parts.
std::optional<std::string> extract_person_from_filename(std::string_view path);

}  // namespace ingestion::resume_detection

namespace ingestion {

// For a résumé-like file, read within its window: the author (from the file
// name when the text confirms it, else the text's first sure person) AUTHOR_OF the file name,
// and up to 5 organisations of the text, each as WORKS_FOR. A person the
// graph knows by that name keeps its entity. Problems go to standard error.
void auto_extract_resume_entities(const std::string& db_path, const std::string& file_path,
                                  std::string_view text);

}  // namespace ingestion
