/*
 * Picks the parser for a task by its enum value and returns that parser's text as the reply.
 */
#include "ingestion/extract/isolated_reader.hpp"
#include "ingestion/extract/markup.hpp"
#include "ingestion/extract/tabular.hpp"

namespace ingestion {

std::string perform_isolated_task(IsolatedTask task, std::string_view input) {
  switch (task) {
    case IsolatedTask::html_text:
      return extract_text_from_html_string(input);
    case IsolatedTask::xls_workbook:
      return xls_workbook_reply(std::string(input));
  }
  // Under finish_as_reader this ends the child with exit code 2, so the caller gets an error.
  throw std::invalid_argument("no such isolated task");
}

}  // namespace ingestion
