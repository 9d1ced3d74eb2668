/*
 * Keeps one process-wide embedder in a mutex-guarded slot, which queries copy before calling it,
 * and tells apart vectors that merely repeat every 32 values.
 */
#include "db/search_embedder.hpp"

#include <memory>
#include <mutex>

namespace db {
namespace {

std::mutex& embedder_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const QueryEmbedder>& embedder_slot() {
  static std::shared_ptr<const QueryEmbedder> slot;
  return slot;
}

}  // namespace

void set_query_embedder(QueryEmbedder embedder) {
  auto next = embedder ? std::make_shared<const QueryEmbedder>(std::move(embedder)) : nullptr;
  std::lock_guard lock(embedder_mutex());
  embedder_slot() = std::move(next);
}

std::vector<float> embed_search_query(std::string_view text) {
  std::shared_ptr<const QueryEmbedder> embedder;
  {
    // The copied pointer keeps the embedder alive while it runs outside the lock, even if another
    // thread replaces it meanwhile.
    std::lock_guard lock(embedder_mutex());
    embedder = embedder_slot();
  }
  if (!embedder) return std::vector<float>(384, 0.0f);
  return (*embedder)(text);
}

bool query_vector_carries_meaning(std::span<const float> vector) {
  constexpr std::size_t kDigestPeriod = 32;
  // With 32 values or fewer there is nothing to compare, so even zeros pass.
  if (vector.size() <= kDigestPeriod) return true;
  for (std::size_t k = kDigestPeriod; k < vector.size(); ++k)
    if (vector[k] != vector[k - kDigestPeriod]) return true;
  return false;
}

}  // namespace db
