// The coded scan of the vector step: every row's similarity bounded from
// one-byte (and four-bit) codes of the vectors, so that only the rows that
// could rank are scored exactly; the hits are those of an exact scan of
// every row (vector_index.hpp, invariant 2). One scan per search; its first
// pass may run on several threads, one segment each.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "db/vector_index.hpp"
#include "db/vector_segments.hpp"
#include "db/vector_top_k.hpp"

namespace db::vector_detail {

// The query's codes for the first pass and its distances (as for a row);
// none when a value is not finite (then every row is scored exactly).
struct QueryCodes {
  std::vector<std::int8_t> codes;
  double step = 0, error = 0, coded_norm = 0;
  // The codes padded with zeros to whole coarse blocks, and their sum (the
  // coarse values carry 8 more than the codes they stand for).
  std::vector<std::int8_t> padded;
  std::int64_t sum = 0;
};

std::optional<QueryCodes> code_query(std::span<const float> query, float query_root);

// Every row scored exactly (a query the first pass cannot code).
void exact_scan(const VectorGroup& group, std::span<const float> query, float query_root, TopK& best);

// Passes with the same hits as exact_scan. The first bounds every row's
// similarity from codes (|x.q - x'.q'| <= |x| |q - q'| + |x - x'| |q'|),
// coarse ones where they are close enough, and notes the rows whose upper
// bound reaches the threshold and the 40th best lower bound (any other row
// ranks below 40 rows that are surely kept); the rows
// it bounded coarsely are bounded again from the finer codes, against the
// 40th best of their lower bounds; the last pass scores exactly, in row
// order, the rows still in.
class CodedScan {
 public:
  CodedScan(const VectorGroup& group, std::span<const float> query, float query_root, QueryCodes codes);

  std::size_t tasks() const { return found_.size(); }

  // A lone search scans on the idle cores too; small indexes stay on one.
  bool worth_spreading() const;

  // The first pass over segment s (each once, from any thread).
  void first_pass(std::size_t s);

  // Once every segment had its first pass: the later passes, on the
  // calling thread.
  void finish(TopK& best);

 private:
  struct Pick {
    const Segment* segment;
    std::size_t row;
    double upper, lower;
    bool fine;  // bounded from the finer codes
  };
  // What the first pass finds in one segment.
  struct Found {
    std::vector<Pick> picks;
    // The segment's best 40 lower bounds at or above the threshold (a heap,
    // least first): the best 40 of all segments are among them.
    std::vector<double> sure;
  };

  void bound(float ratio, float spread, std::int64_t dot, double& up, double& low) const;
  // One look at segment s, coarse or finer.
  void look(std::size_t s, bool coarse);

  const VectorGroup& group_;
  std::span<const float> query_;
  float query_root_;
  QueryCodes codes_;
  std::size_t dim_, blocks_;
  double dot_scale_, query_margin_, spread_scale_;
  std::vector<Found> found_;
  // The best 40th lower bound any segment has found so far.
  std::atomic<double> shared_cut_{kMinVectorSimilarity};
  // Set once a segment's coarse look kept too many of its rows.
  std::atomic<bool> coarse_too_rough_{false};
};

}  // namespace db::vector_detail
