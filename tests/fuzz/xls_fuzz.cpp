// XLS workbooks: FreeXL runs in a child process, so whatever a file does to
// it, this process must come out whole (no crash, no leak, no hang).
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "ingestion/extract/tabular.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)ingestion::extract_xls(fuzz_support::write_input("input.xls", data, size));
  return 0;
}
