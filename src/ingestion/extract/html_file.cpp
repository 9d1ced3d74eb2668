#include "ingestion/extract/html_file.hpp"

#include "common/log.hpp"
#include "ingestion/extract/markup.hpp"
#include "ingestion/extract/text.hpp"

namespace ingestion {

IsolationLimits html_reader_limits() {
  IsolationLimits limits;
  limits.address_space_bytes = std::size_t{512} << 20;
  limits.cpu_time = std::chrono::seconds(30);
  limits.wall_time = std::chrono::seconds(60);
  return limits;
}

common::Result<std::string, IngestionError> extract_html_file(const std::string& path, const IsolationLimits& limits) {
  // Read here, not in the reader: the reader does nothing but parse, so it
  // takes no lock another thread of the service may have held at a fork.
  auto page = read_text_lossy(path);
  if (!page.ok()) return common::Err(std::move(page).error());
  const std::string& html = *page;
  auto text = run_isolated(IsolatedTask::html_text, html, limits);
  if (text.ok()) return std::move(text).value();
  common::log_error("HTML extraction failed for {}: {}. Indexing a metadata stub instead.", path, text.error());
  return metadata_stub(path, fmt::format("Its text could not be read: {}.", text.error()));
}

}  // namespace ingestion
