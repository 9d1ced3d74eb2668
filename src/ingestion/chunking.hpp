// Cutting an extracted text into chunks of whole words, and their vectors.
// The rows they become are db/chunk_rows.hpp's.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ingestion {

inline constexpr std::size_t kLongParagraphWords = 150;
inline constexpr std::size_t kChunkWords = 100;
inline constexpr std::size_t kLongParagraphPieceWords = 80;
inline constexpr std::size_t kMaxChunksPerFile = 2000;
// No chunk is longer than this many bytes, whatever its words: a text
// without white space (a run of one letter, a part of a document written
// as one word) is still cut into pieces the embedder and the index can take.
inline constexpr std::size_t kMaxChunkBytes = 4000;

// The chunks of `text` in text order: paragraphs (pieces between "\n\n",
// trimmed) are packed into chunks of at most 100 words; a paragraph of more
// than 150 words is cut into pieces of 80. Words are joined by one space.
// A chunk over kMaxChunkBytes is then cut as cap_chunk_sizes cuts it.
std::vector<std::string> chunk_text(std::string_view text);

// Every chunk over kMaxChunkBytes cut into consecutive pieces of at most
// that many bytes: after the last space or line end that leaves a piece of
// at most that size (the break itself dropped), or, in a word longer than
// that, at the last character boundary within it. Shorter chunks, and the
// order of all, stay as they are.
std::vector<std::string> cap_chunk_sizes(std::vector<std::string> chunks);

using ChunkEmbedder = std::function<std::vector<float>(std::string_view)>;

// The vectors of the first 2000 chunks (warning on the console when there
// are more), computed in batches: the encoder is far faster on a batch than
// on one text at a time and gives each text the same vector either way.
// `embed` defaults to the shared sentence embedder. Touches no database.
std::vector<std::vector<float>> embed_chunks(const std::string& file_path, const std::vector<std::string>& chunks,
                                             const ChunkEmbedder& embed = {});

}  // namespace ingestion
