// Where the search gets the embedding of its query text. The search asks for
// it at most once per call, and only in hybrid and semantic mode.
//
// Callers may pass their own embedder (tests and the benchmark pass known
// vectors); otherwise the process-wide one set here is used. Start-up sets it
// to the sentence-embedding model (`embeddings::embed_text`). Until it is set,
// every query embeds to 384 zeros, the vector the model gives a blank text:
// the vector step then finds nothing and text hits get similarity 0.
// Thread-safe.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace db {

using QueryEmbedder = std::function<std::vector<float>(std::string_view text)>;

void set_query_embedder(QueryEmbedder embedder);
// The embedding of `text` by the process-wide embedder.
std::vector<float> embed_search_query(std::string_view text);

// Whether a query vector may find chunks on its own. Not the zeros of a blank
// text or of a missing embedder, and not the stand-in the embedding module
// gives when its model is unavailable: that one is drawn from a digest of the
// text (its values repeat every 32), so it says nothing about the meaning,
// and since every such vector shares one sign pattern, any two of them are
// as similar as two texts on one topic and a query would match every chunk
// stored without the model.
bool query_vector_carries_meaning(std::span<const float> vector);

}  // namespace db
