// The vectors held in memory: segments of consecutive rows of one dimension
// (each row's floats, its norm and its two coded copies), the view one
// snapshot has of a segment, and the snapshot itself. Segments are immutable
// once published and shared by every snapshot that has not changed them, so
// concurrent searches read them without locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db::vector_detail {

// Bytes of a row's coarse codes: 32 per 64 dimensions or part of them.
constexpr std::size_t coarse_row_bytes(std::size_t dim) { return (dim + 63) / 64 * 32; }

// Rows per segment. A change copies no segment it only takes rows from
// (their rows are marked gone until a quarter of the segment is) and none
// that its new rows merely follow (they start a segment of their own once
// the last one holds kTailRows), so the cost of keeping the vectors current
// follows the size of the change, not of the index.
constexpr std::size_t kSegmentRows = 1024;
constexpr std::size_t kTailRows = 128;

// Consecutive rows (by rowid) of one dimension; immutable once published,
// shared by every snapshot that has not changed it.
struct Segment {
  std::size_t dim = 0;
  std::vector<std::int64_t> rowids;  // ascending
  std::vector<float> row_roots;      // sqrt of each row's squared norm
  std::vector<float> values;         // [row][dim]
  // The first pass's view of each row: [row][dim] small integers; the value
  // of one step over the row's norm; and an upper bound of
  // |row - step * codes| over the norm (infinite: always scored exactly).
  std::vector<std::int8_t> codes;
  std::vector<float> code_ratios;
  std::vector<float> code_spreads;
  // A coarser look before that one, at half its bytes: each value over a
  // step of the largest magnitude / 7, rounded, plus 8, four bits each, two
  // to a byte (coarse_row_bytes); its ratio and spread as above; and the sum
  // of the finite spreads, which tells whether the look is worth taking.
  std::vector<std::uint8_t> coarse;
  std::vector<float> coarse_ratios;
  std::vector<float> coarse_spreads;
  double coarse_spread_sum = 0.0;
  // How many more searches take the finer look at once: set when the coarse
  // look kept too many rows, since the next queries mostly fall in the same
  // region of the vectors (a hint only: either look finds the same rows).
  mutable std::atomic<std::uint8_t> coarse_skips{0};

  explicit Segment(std::size_t d) : dim(d) {}

  // Decodes the blob (dim little-endian floats) into the next free row. The
  // row is kept only when its squared norm, summed in index order, is above
  // zero; otherwise the next row overwrites it.
  void add(std::int64_t rowid, const std::uint8_t* blob);

  // Row `row` of `from`, as it is (values and root are never recomputed).
  void copy_row(const Segment& from, std::size_t row);

  // The row's dot product with the query, in float, in index order.
  float exact_dot(std::size_t row, const float* query) const {
    const float* in = values.data() + row * dim;
    float dot = 0.0f;
    for (std::size_t k = 0; k < dim; ++k) dot += query[k] * in[k];
    return dot;
  }

  std::size_t size() const { return rowids.size(); }

 private:
  float* next_row();
  void add_codes(const float* row);
  void add_coarse(const float* row, float largest);
};

using SegmentPtr = std::shared_ptr<const Segment>;

// A segment as one snapshot sees it: the rows since deleted (or rewritten)
// are marked gone, and passed over by every scan. A gone row id is never
// back in the table at the snapshot's key: a row written again in the
// segment's range rebuilds the segment.
struct SegmentView {
  SegmentPtr segment;
  std::shared_ptr<const std::vector<std::uint8_t>> gone;  // one byte per row; none: every row is live
  std::size_t gone_rows = 0;

  bool live(std::size_t row) const { return !gone || (*gone)[row] == 0; }
  std::size_t live_rows() const { return segment->size() - gone_rows; }
};

struct VectorGroup {
  std::size_t dim = 0;
  // Ascending, non-overlapping rowid ranges (over all of a segment's rows,
  // gone or not), none without a live row.
  std::vector<SegmentView> segments;

  std::size_t live_rows() const {
    std::size_t rows = 0;
    for (const SegmentView& view : segments) rows += view.live_rows();
    return rows;
  }
};

// Fills segments of at most kSegmentRows rows, one dimension.
class SegmentWriter {
 public:
  explicit SegmentWriter(std::size_t dim) : dim_(dim) {}
  void add(std::int64_t rowid, const std::uint8_t* blob);
  void copy_row(const Segment& from, std::size_t row);
  // Appends the segments written, in order.
  void finish(std::vector<SegmentView>& out);

 private:
  Segment& current();
  void close_if_full();
  std::size_t dim_;
  std::shared_ptr<Segment> open_;
  std::vector<std::shared_ptr<Segment>> done_;
};

// The column types the reference reads as text, from column `first` of
// `stmt` on; false when a row would make the reference fail.
bool readable_row(const Statement& stmt, int first);

}  // namespace db::vector_detail

namespace db {

struct VectorSnapshot {
  bool use_reference = false;  // some row would make the reference fail
  std::vector<vector_detail::VectorGroup> groups;
  // Where in the database's history these vectors stand.
  std::int64_t counter = 0;
  std::optional<std::int64_t> log_seq;
  // Rows read to bring the snapshot it came from up to here (0: loaded).
  std::size_t followed_rows = 0;

  const vector_detail::VectorGroup* group(std::size_t dim) const {
    for (const auto& g : groups)
      if (g.dim == dim) return &g;
    return nullptr;
  }
};

namespace vector_detail {

// Every row of `embeddings` the vector step would read, in rowid order.
DbResult<std::shared_ptr<VectorSnapshot>> load_snapshot(Connection& conn);

}  // namespace vector_detail
}  // namespace db
