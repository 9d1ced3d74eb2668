/*
 * The file is read in full before its encoding is checked, so a read error is returned ahead of
 * any UTF-8 complaint.
 */
#include "ingestion/concepts/utf8_file.hpp"

#include "common/text.hpp"
#include "ingestion/writers/vault_write.hpp"

namespace ingestion {

common::Result<std::string, std::string> read_utf8_file(const std::string& path) {
  TRY_ASSIGN(std::string content, read_whole_file(path));
  if (!common::is_valid_utf8(content)) return common::Err(std::string("stream did not contain valid UTF-8"));
  return content;
}

}  // namespace ingestion
