// Every extracted text is cut into chunks and each chunk tokenised for the
// encoder: both must take any bytes, no chunk may pass the size cap and no
// sequence the model's length.
#include <cstddef>
#include <cstdint>
#include <string>

#include "embeddings_test_util.hpp"
#include "ingestion/chunking.hpp"
#include "ingestion/embeddings/tokenizer.hpp"

namespace {

const embeddings::Tokenizer& tokenizer() {
  static const auto made = [] {
    auto parsed = embeddings::Tokenizer::from_json(
        embeddings_test::tokenizer_json(embeddings_test::small_vocab()).dump(), 128);
    if (!parsed) std::abort();
    return std::move(parsed).value();
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const std::string& chunk : ingestion::chunk_text(text)) {
    // No chunk passes the cap, and the encoder's input never passes the
    // model's length.
    if (chunk.size() > ingestion::kMaxChunkBytes) __builtin_trap();
    if (tokenizer().encode(chunk).size() > 128) __builtin_trap();
  }
  if (tokenizer().encode(text).size() > 128) __builtin_trap();
  return 0;
}
