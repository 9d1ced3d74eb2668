// The similarity arithmetic and the bounded top-k shared by every part of
// the vector step (see vector_index.hpp for the invariants they keep).
// Values only; no shared state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace db::vector_detail {

// dot / |q| / |r|, clamped to [-1, 1], all in float (the reference's order).
inline float cosine_from_roots(float dot, float query_root, float row_root) {
  return std::clamp(dot / query_root / row_root, -1.0f, 1.0f);
}

// Summed in float, in index order.
inline float squared_norm(std::span<const float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  return sum;
}

struct Candidate {
  float similarity;
  std::int64_t rowid;  // offered in rowid order
};

// The best `limit` candidates by similarity; among equal similarities the
// one offered first ranks first (a stable sort's order).
class TopK {
 public:
  explicit TopK(std::size_t limit) : limit_(limit) { items_.reserve(limit + 1); }
  void offer(float similarity, std::int64_t rowid) {
    if (items_.size() == limit_ && !(similarity > items_.back().similarity)) return;
    auto pos = std::upper_bound(items_.begin(), items_.end(), similarity,
                                [](float s, const Candidate& c) { return s > c.similarity; });
    items_.insert(pos, Candidate{similarity, rowid});
    if (items_.size() > limit_) items_.pop_back();
  }
  const std::vector<Candidate>& items() const { return items_; }

 private:
  std::size_t limit_;
  std::vector<Candidate> items_;
};

}  // namespace db::vector_detail
