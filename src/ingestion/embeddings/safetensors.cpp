/*
 * Maps a safetensors file into memory, checks its JSON header against the real file size, and
 * hands out tensors from the mapping. open() does the checking once: it records a tensor's
 * absolute offset and size only after its dtype, shape and byte range agree, so find() and
 * read_f32() use those numbers without testing them again. Copies of a SafetensorsFile share one
 * mapping, which is released with the last of them.
 */
#include "ingestion/embeddings/safetensors.hpp"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/embedding_blob.hpp"

namespace embeddings {
namespace {

// A header larger than this is not a model this program reads.
constexpr std::uint64_t kMaxHeaderBytes = 100u << 20;

// Bytes per element, or 0 for a name not listed, which open() turns into an error.
std::size_t dtype_size(const std::string& dtype) {
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" || dtype == "F8_E5M2") return 1;
  return 0;
}

}  // namespace

// Owns the mapped bytes. It sits behind a shared_ptr, so copying a SafetensorsFile does not lead
// to a second munmap.
struct SafetensorsFile::Mapping {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  ~Mapping() {
    if (data && size) munmap(const_cast<unsigned char*>(data), size);
  }
};

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

common::Result<SafetensorsFile, std::string> SafetensorsFile::open(const std::filesystem::path& path) {
  using common::Err;
  const std::string name = path.filename().string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(fmt::format("cannot open {}: {}", name, std::strerror(errno)));
  struct stat st {};
  // Opening a directory for reading can succeed, so the file type is tested too.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err(fmt::format("{} is not a readable file", name));
  }
  auto file_size = static_cast<std::uint64_t>(st.st_size);
  // Besides rejecting a file without a length field, this keeps `file_size - 8` below from
  // wrapping around.
  if (file_size < 8) {
    ::close(fd);
    return Err(fmt::format("{} is truncated: {} bytes", name, file_size));
  }
  // The mapping outlives the descriptor, which can be closed at once.
  void* addr = mmap(nullptr, static_cast<std::size_t>(file_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (addr == MAP_FAILED) return Err(fmt::format("cannot map {}: {}", name, std::strerror(errno)));

  SafetensorsFile file;
  // From here on the Mapping releases the pages, also on the early error returns below.
  file.map_ = std::make_shared<Mapping>();
  file.map_->data = static_cast<const unsigned char*>(addr);
  file.map_->size = static_cast<std::size_t>(file_size);
  const unsigned char* bytes = file.map_->data;

  std::uint64_t header_len = 0;
  // Folds the length in from its last byte, so the result does not depend on the machine's byte
  // order: hex bytes 10 01 followed by six zeros give 0x0110, or 272.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | bytes[i];
  if (header_len > kMaxHeaderBytes || header_len > file_size - 8)
    return Err(fmt::format("{} is truncated or damaged: header of {} bytes in a file of {}", name,
                           header_len, file_size));
  const char* header_begin = reinterpret_cast<const char*>(bytes + 8);
  auto header = nlohmann::json::parse(header_begin, header_begin + header_len, nullptr, false);
  if (header.is_discarded() || !header.is_object())
    return Err(fmt::format("{} has no readable header", name));

  const std::uint64_t data_start = 8 + header_len;
  const std::uint64_t data_size = file_size - data_start;
  for (auto it = header.begin(); it != header.end(); ++it) {
    if (it.key() == "__metadata__") continue;
    const auto& entry = it.value();
    auto bad = [&](const char* what) {
      return Err(fmt::format("{}: tensor {} has {}", name, it.key(), what));
    };
    if (!entry.is_object()) return bad("no description");
    auto dt = entry.find("dtype");
    auto sh = entry.find("shape");
    auto off = entry.find("data_offsets");
    if (dt == entry.end() || !dt->is_string()) return bad("no dtype");
    if (sh == entry.end() || !sh->is_array()) return bad("no shape");
    if (off == entry.end() || !off->is_array() || off->size() != 2 || !(*off)[0].is_number_unsigned() ||
        !(*off)[1].is_number_unsigned())
      return bad("no data offsets");
    TensorInfo info;
    info.dtype = dt->get<std::string>();
    std::size_t elem = dtype_size(info.dtype);
    if (elem == 0) return bad("an unknown dtype");
    // Starts at 1, so a scalar with an empty shape counts as one element.
    std::uint64_t count = 1;
    for (const auto& d : *sh) {
      if (!d.is_number_unsigned()) return bad("a bad dimension");
      auto v = d.get<std::uint64_t>();
      // Dividing first keeps the product at or below 2^56, and an element has at most 8 bytes, so
      // `count * elem` cannot overflow. A zero dimension skips the division and makes the count 0.
      if (v != 0 && count > (std::uint64_t{1} << 56) / v) return bad("an impossible size");
      count *= v;
      info.shape.push_back(static_cast<std::int64_t>(v));
    }
    auto begin = (*off)[0].get<std::uint64_t>();
    auto end = (*off)[1].get<std::uint64_t>();
    if (begin > end || end > data_size)
      return Err(fmt::format("{} is truncated or damaged: tensor {} lies outside the file", name, it.key()));
    // Shape [2, 3] of F32 needs 6 * 4 = 24 bytes, so offsets [8, 32] pass; after a 100-byte header
    // that tensor gets offset 8 + 100 + 8 = 116 and size 24.
    if (end - begin != count * elem) return bad("a byte range that does not match its shape");
    info.offset = static_cast<std::size_t>(data_start + begin);
    info.size = static_cast<std::size_t>(end - begin);
    file.tensors_.emplace(it.key(), std::move(info));
  }
  return file;
}

// The result points into tensors_, so it must not be used once this object is gone; null means
// there is no such tensor.
const TensorInfo* SafetensorsFile::find(const std::string& name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

common::Result<std::vector<float>, std::string> SafetensorsFile::read_f32(
    const std::string& name, const std::vector<std::int64_t>& shape) const {
  using common::Err;
  const TensorInfo* info = find(name);
  if (!info) return Err(fmt::format("tensor {} is missing", name));
  if (info->shape != shape)
    return Err(fmt::format("tensor {} has shape {}, expected {}", name, shape_text(info->shape),
                           shape_text(shape)));
  if (info->dtype != "F32") return Err(fmt::format("tensor {} is {}, expected F32", name, info->dtype));
  // A tensor with a zero dimension passes open() with an empty byte range and has nothing to
  // convert.
  if (info->size == 0) return std::vector<float>{};
  return *db::blob_to_f32_vec(std::span<const std::uint8_t>(map_->data + info->offset, info->size));
}

}  // namespace embeddings
