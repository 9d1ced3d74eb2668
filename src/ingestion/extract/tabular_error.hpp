// ingestion::IngestionError: the error of every ingestion step, as a plain
// value that owns its texts. Three variants, each with its display form:
//   watcher              "File watcher failed: {message}"
//   document extraction  "Document extraction failed for {file}: {message}"
//   embedding            "Embedding generation failed: {message}"
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace ingestion {

class IngestionError {
 public:
  enum class Kind { Watcher = 0, DocumentExtraction = 1, Embedding = 2 };

  IngestionError() = default;

  static IngestionError watcher(std::string message) {
    return IngestionError(Kind::Watcher, {}, std::move(message));
  }
  static IngestionError document_extraction(std::string file, std::string message) {
    return IngestionError(Kind::DocumentExtraction, std::move(file), std::move(message));
  }
  static IngestionError embedding(std::string message) {
    return IngestionError(Kind::Embedding, {}, std::move(message));
  }

  Kind kind() const { return kind_; }
  // The file text of the document-extraction variant (empty for the others).
  const std::string& file() const { return file_; }
  const std::string& message() const { return message_; }

  std::string display() const;
  std::string to_string() const { return display(); }

  bool operator==(const IngestionError& other) const = default;

 private:
  IngestionError(Kind kind, std::string file, std::string message)
      : kind_(kind), file_(std::move(file)), message_(std::move(message)) {}

  Kind kind_ = Kind::DocumentExtraction;
  std::string file_;
  std::string message_;
};

}  // namespace ingestion

template <>
struct fmt::formatter<ingestion::IngestionError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ingestion::IngestionError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
