// Front matter as the watcher reads it from any Markdown file: the split,
// the strict concept reader, the profile reader, and writing back what was
// read. Nothing may crash, hang or leak, and what is written reads back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ingestion/concepts/frontmatter_yaml.hpp"
#include "ingestion/okf_frontmatter.hpp"
#include "ingestion/watcher/profile_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)ingestion::parse_profile_file_content(text);
  auto split = ingestion::okf_sync::split_frontmatter(text);
  if (!split) return 0;
  auto read = ingestion::okf_sync::read_frontmatter_yaml(split->first);
  if (!read) return 0;
  auto written = ingestion::okf_sync::write_frontmatter_yaml(*read);
  if (!written) return 0;
  auto again = ingestion::okf_sync::read_frontmatter_yaml(*written);
  if (!again) __builtin_trap();  // what was written must read back
  return 0;
}
