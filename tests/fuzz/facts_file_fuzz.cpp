// The facts file as an import reads it after the user edited it: every
// fenced YAML block analysed against a few stored facts, and the whole text
// read as one YAML document and written back. Nothing may crash, hang or
// leak, and a mapping that was read is written so that it reads back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "common/text.hpp"
#include "db/facts_mirror/import_plan.hpp"
#include "db/facts_mirror/yaml.hpp"

namespace {

const db::facts_mirror::ComparisonSet& stored_facts() {
  static const db::facts_mirror::ComparisonSet facts = [] {
    db::facts_mirror::ComparisonSet out;
    out.emplace("fact-1", common::Json::parse(R"({"id":"fact-1","domain":"career","kind":"role",
        "statement":"Works at Acme","fields":{"since":2020},"tags":["job"],"status":"confirmed"})"));
    out.emplace("fact-2", common::Json::parse(R"({"id":"fact-2","domain":"health","kind":"diet",
        "statement":"No peanuts","fields":{},"tags":[],"status":"proposed"})"));
    return out;
  }();
  return facts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The file is read only when it is UTF-8 throughout.
  if (!common::is_valid_utf8(text)) return 0;
  (void)db::facts_mirror::plan_blocks(text, stored_facts());
  auto read = db::facts_mirror::read_yaml(text);
  if (!read || !read->is_object()) return 0;
  // Past the reader's bounds nothing is written (and such a block is not
  // imported); anything written must read back.
  const auto written = db::facts_mirror::write_bounded_yaml_mapping(*read);
  if (!written) return 0;
  if (!db::facts_mirror::read_yaml(*written)) __builtin_trap();
  return 0;
}
