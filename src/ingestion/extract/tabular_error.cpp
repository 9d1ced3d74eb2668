/*
 * Turns an error's kind and stored texts into its display string.
 */
#include "ingestion/extract/tabular_error.hpp"

namespace ingestion {

std::string IngestionError::display() const {
  switch (kind_) {
    case Kind::Watcher:
      return fmt::format("File watcher failed: {}", message_);
    case Kind::DocumentExtraction:
      return fmt::format("Document extraction failed for {}: {}", file_, message_);
    case Kind::Embedding:
      return fmt::format("Embedding generation failed: {}", message_);
  }
  // Reached only when kind_ matches no enumerator; the bare message is returned.
  return message_;
}

}  // namespace ingestion
