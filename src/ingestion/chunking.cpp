/*
 * Packs the paragraphs of a text into chunks by word count, cuts those with too many bytes, and
 * computes vectors for the chunks. chunk_text sends each finished chunk through push_capped, so
 * its result already meets the byte limit; cap_chunk_sizes applies the same cut to chunks made
 * elsewhere. embed_chunks keeps the chunk order, so a vector's index is its chunk's index.
 */
#include "ingestion/chunking.hpp"

#include <algorithm>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"
#include "ingestion/embeddings/embeddings.hpp"
#include "ingestion/extract/markup.hpp"

namespace ingestion {

namespace {

std::string join_words(const std::vector<std::string_view>& words, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) out += ' ';
    out.append(words[i]);
  }
  return out;
}

// Appends `chunk` to `out`, cut as cap_chunk_sizes describes.
void push_capped(std::vector<std::string>& out, std::string chunk) {
  if (chunk.size() <= kMaxChunkBytes) {
    out.push_back(std::move(chunk));
    return;
  }
  // A view into chunk, which this function owns until it returns; the pieces are copied out of it.
  std::string_view rest = chunk;
  while (rest.size() > kMaxChunkBytes) {
    // One byte more than the limit, so that a break at index 4000 is found and leaves a piece of
    // exactly 4000 bytes.
    const std::string_view window = rest.substr(0, kMaxChunkBytes + 1);
    std::size_t cut = window.find_last_of(" \n");
    std::size_t skip = 1;
    // A break at index 0 would give an empty piece, so it is treated like no break at all. Nothing
    // is skipped then: 9000 ASCII letters without a break become 4000, 4000 and 1000 bytes.
    if (cut == std::string_view::npos || cut == 0) {
      cut = utf8_cut(rest, kMaxChunkBytes).size();
      if (cut == 0) cut = kMaxChunkBytes;  // not UTF-8 at all: cut anyway
      skip = 0;
    }
    out.emplace_back(rest.substr(0, cut));
    // cut is above zero here, so each round shortens rest and the loop ends.
    rest.remove_prefix(std::min(rest.size(), cut + skip));
  }
  if (!rest.empty()) out.emplace_back(rest);
}

}  // namespace

std::vector<std::string> cap_chunk_sizes(std::vector<std::string> chunks) {
  const bool fits = std::all_of(chunks.begin(), chunks.end(), [](const std::string& c) { return c.size() <= kMaxChunkBytes; });
  if (fits) return chunks;
  std::vector<std::string> out;
  for (auto& chunk : chunks) push_capped(out, std::move(chunk));
  return out;
}

std::vector<std::string> chunk_text(std::string_view text) {
  std::vector<std::string> finished;
  // These words are views into text and are copied only when a chunk is joined.
  std::vector<std::string_view> current;
  auto flush = [&] {
    if (!current.empty()) push_capped(finished, join_words(current, 0, current.size()));
    current.clear();
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t sep = text.find("\n\n", start);
    std::string_view piece = text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    // One past the end stops the loop after the last piece. A start equal to text.size(), after a
    // trailing separator, is still valid and yields an empty piece, which is skipped.
    start = sep == std::string_view::npos ? text.size() + 1 : sep + 2;
    std::string_view trimmed = common::trim(piece);
    if (trimmed.empty()) continue;
    std::vector<std::string_view> words = common::split_white_space(trimmed);
    std::size_t w = words.size();
    if (w > kLongParagraphWords) {
      // The pending short paragraphs go out first, to keep text order. A paragraph of 170 words
      // then becomes pieces of 80, 80 and 10, and none of them is joined with the next paragraph.
      flush();
      for (std::size_t i = 0; i < w; i += kLongParagraphPieceWords) {
        push_capped(finished, join_words(words, i, std::min(w, i + kLongParagraphPieceWords)));
      }
    } else if (current.size() + w > kChunkWords) {
      // Paragraphs of 60 and 50 words would make 110, so the 60 go out and the 50 start a new
      // chunk. A paragraph of 101 to 150 words also lands here and stays whole, as a chunk above
      // kChunkWords.
      flush();
      current = std::move(words);
    } else {
      current.insert(current.end(), words.begin(), words.end());
    }
  }
  flush();
  return finished;
}

std::vector<std::vector<float>> embed_chunks(const std::string& file_path, const std::vector<std::string>& chunks,
                                             const ChunkEmbedder& embed) {
  const std::size_t n = std::min(chunks.size(), kMaxChunksPerFile);
  if (chunks.size() > kMaxChunksPerFile) {
    common::log_error(
        "Warning: {} produced {} chunks, exceeding the {} chunk cap \u2014 only the first {} will be embedded/indexed",
        file_path, chunks.size(), kMaxChunksPerFile, kMaxChunksPerFile);
  }
  std::vector<std::vector<float>> vectors;
  vectors.reserve(n);
  constexpr std::size_t kBatch = 32;
  for (std::size_t start = 0; start < n; start += kBatch) {
    const std::size_t end = std::min(n, start + kBatch);
    // A supplied embedder is called once per chunk and replaces the shared one. Otherwise 70
    // chunks go out as batches of 32, 32 and 6.
    if (embed) {
      for (std::size_t i = start; i < end; ++i) vectors.push_back(embed(chunks[i]));
      continue;
    }
    auto batch = embeddings::embed_texts(std::vector<std::string>(chunks.begin() + static_cast<std::ptrdiff_t>(start),
                                                                  chunks.begin() + static_cast<std::ptrdiff_t>(end)));
    for (auto& v : batch) vectors.push_back(std::move(v));
  }
  return vectors;
}

}  // namespace ingestion
