// Read-only view of a safetensors file: an 8-byte little-endian header
// length, a JSON header naming each tensor's dtype, shape and byte range, and
// the raw data. Every range is checked against the file before use, so a
// truncated or hostile file gives an error, never an out-of-bounds read.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace embeddings {

struct TensorInfo {
  std::string dtype;              // "F32", "F16", "I64", ...
  std::vector<std::int64_t> shape;
  std::size_t offset = 0;         // from the start of the file
  std::size_t size = 0;           // bytes
};

class SafetensorsFile {
 public:
  static common::Result<SafetensorsFile, std::string> open(const std::filesystem::path& path);

  const TensorInfo* find(const std::string& name) const;
  // The F32 values of a tensor, checked to have exactly `shape`.
  common::Result<std::vector<float>, std::string> read_f32(const std::string& name,
                                                           const std::vector<std::int64_t>& shape) const;

 private:
  struct Mapping;
  std::shared_ptr<Mapping> map_;
  std::map<std::string, TensorInfo> tensors_;
};

std::string shape_text(const std::vector<std::int64_t>& shape);

}  // namespace embeddings
