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
#include <string_view>
#include <vector>

namespace db {

using QueryEmbedder = std::function<std::vector<float>(std::string_view text)>;

void set_query_embedder(QueryEmbedder embedder);
// The embedding of `text` by the process-wide embedder.
std::vector<float> embed_search_query(std::string_view text);

}  // namespace db
