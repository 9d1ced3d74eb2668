#include "db/vector_segments.hpp"

#include "db/search_catch_up.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <sqlite3.h>

#include "db/embedding_blob.hpp"
#include "db/vector_index.hpp"

namespace db::vector_detail {
namespace {

// The same rows as the reference, in the order of its table scan, with the
// types of the columns the reference reads as text.
constexpr const char* kLoadSql =
    "SELECT rowid, embedding, typeof(chunk_id), typeof(content), typeof(source_file), "
    "typeof(created_at) FROM embeddings WHERE embedding IS NOT NULL AND length(embedding) >= ? "
    "ORDER BY rowid";

// Notes a coded row's step over its norm and its distance from the row
// over its norm (squared error `error_sq`); a row for which either is not
// finite gets ratio 0 and an infinite spread (always scored exactly).
// Gives the spread when it is usable.
std::optional<double> push_code_bounds(float step, double error_sq, double root, std::vector<float>& ratios,
                                       std::vector<float>& spreads) {
  const double spread = std::sqrt(error_sq) / root * (1.0 + 1e-6);
  const double ratio = static_cast<double>(step) / root;
  const bool usable = std::isfinite(spread) && std::isfinite(ratio);
  ratios.push_back(usable ? static_cast<float>(ratio) : 0.0f);
  spreads.push_back(usable ? static_cast<float>(spread) * (1.0f + 1e-6f) : std::numeric_limits<float>::infinity());
  if (!usable) return std::nullopt;
  return spread;
}

}  // namespace

float* Segment::next_row() {
  const std::size_t row = rowids.size();
  if (values.size() < (row + 1) * dim) values.resize((row + 1) * dim, 0.0f);
  return values.data() + row * dim;
}

void Segment::add(std::int64_t rowid, const std::uint8_t* blob) {
  float* out = next_row();
  float sq = 0.0f;
  for (std::size_t k = 0; k < dim; ++k) {
    float x = decode_blob_float(blob + 4 * k);
    out[k] = x;
    sq += x * x;
  }
  if (!(sq > kZeroSquaredNorm)) return;  // never a candidate
  rowids.push_back(rowid);
  row_roots.push_back(std::sqrt(sq));
  add_codes(out);
}

// The row's codes for the first pass: each value over one step (the
// largest magnitude / 127), rounded; and how far the coded row lies from
// the row. A row with a value that is not finite gets an infinite
// distance, so it is always scored exactly.
void Segment::add_codes(const float* row) {
  const std::size_t at = codes.size();
  codes.resize(at + dim, 0);
  float largest = 0.0f;
  bool finite = std::isfinite(row_roots.back());
  for (std::size_t k = 0; k < dim; ++k) {
    const float x = row[k];
    if (!std::isfinite(x)) finite = false;
    largest = std::max(largest, std::fabs(x));
  }
  if (!finite || !(largest > 0.0f)) {
    code_ratios.push_back(0.0f);
    code_spreads.push_back(std::numeric_limits<float>::infinity());
    coarse.resize(coarse.size() + coarse_row_bytes(dim), 0x88);
    coarse_ratios.push_back(0.0f);
    coarse_spreads.push_back(std::numeric_limits<float>::infinity());
    coarse_spread_sum += 1.0;
    return;
  }
  add_coarse(row, largest);
  const float step = largest / 127.0f;
  double error_sq = 0.0;
  for (std::size_t k = 0; k < dim; ++k) {
    const float x = row[k];
    const long code = std::clamp(std::lrint(x / step), -127L, 127L);
    codes[at + k] = static_cast<std::int8_t>(code);
    const double diff = static_cast<double>(x) - static_cast<double>(step) * static_cast<double>(code);
    error_sq += diff * diff;
  }
  (void)push_code_bounds(step, error_sq, row_roots.back(), code_ratios, code_spreads);
}

// The coarse codes of a row of finite values, `largest` its largest
// magnitude (above zero). Values sit at dimension 64b + j (low four bits)
// and 64b + 32 + j (high four bits) of byte j of block b; missing
// dimensions at the end code 0.
void Segment::add_coarse(const float* row, float largest) {
  const std::size_t at = coarse.size();
  coarse.resize(at + coarse_row_bytes(dim), 0x88);
  const float step = largest / 7.0f;
  double error_sq = 0.0;
  for (std::size_t k = 0; k < dim; ++k) {
    const float x = row[k];
    const long code = std::clamp(std::lrint(x / step), -7L, 7L);
    const std::size_t byte = at + k / 64 * 32 + k % 32;
    const auto nibble = static_cast<std::uint8_t>(code + 8);
    coarse[byte] = k % 64 < 32 ? static_cast<std::uint8_t>((coarse[byte] & 0xF0) | nibble)
                               : static_cast<std::uint8_t>((coarse[byte] & 0x0F) | (nibble << 4));
    const double diff = static_cast<double>(x) - static_cast<double>(step) * static_cast<double>(code);
    error_sq += diff * diff;
  }
  const std::optional<double> spread =
      push_code_bounds(step, error_sq, row_roots.back(), coarse_ratios, coarse_spreads);
  coarse_spread_sum += spread ? *spread : 1.0;
}

void Segment::copy_row(const Segment& from, std::size_t row) {
  float* out = next_row();
  const float* in = from.values.data() + row * dim;
  std::copy(in, in + dim, out);
  rowids.push_back(from.rowids[row]);
  row_roots.push_back(from.row_roots[row]);
  codes.insert(codes.end(), from.codes.begin() + static_cast<std::ptrdiff_t>(row * dim),
               from.codes.begin() + static_cast<std::ptrdiff_t>((row + 1) * dim));
  code_ratios.push_back(from.code_ratios[row]);
  code_spreads.push_back(from.code_spreads[row]);
  const std::size_t width = coarse_row_bytes(dim);
  coarse.insert(coarse.end(), from.coarse.begin() + static_cast<std::ptrdiff_t>(row * width),
                from.coarse.begin() + static_cast<std::ptrdiff_t>((row + 1) * width));
  coarse_ratios.push_back(from.coarse_ratios[row]);
  coarse_spreads.push_back(from.coarse_spreads[row]);
  const float spread = from.coarse_spreads[row];
  coarse_spread_sum += std::isfinite(spread) ? static_cast<double>(spread) : 1.0;
}

bool readable_row(const Statement& stmt, int first) {
  auto type_of = [&](int col) { return stmt.as_text(col).value_or(""); };
  const std::string source_type = type_of(first + 2);
  return type_of(first) == "text" && type_of(first + 1) == "text" &&
         (source_type == "text" || source_type == "null") && type_of(first + 3) == "text";
}

void SegmentWriter::add(std::int64_t rowid, const std::uint8_t* blob) {
  current().add(rowid, blob);
  close_if_full();
}

void SegmentWriter::copy_row(const Segment& from, std::size_t row) {
  current().copy_row(from, row);
  close_if_full();
}

void SegmentWriter::finish(std::vector<SegmentView>& out) {
  for (auto& s : done_) out.push_back(SegmentView{std::move(s), nullptr, 0});
  done_.clear();
  if (open_ && open_->size() > 0) out.push_back(SegmentView{std::move(open_), nullptr, 0});
  open_.reset();
}

Segment& SegmentWriter::current() {
  if (!open_) open_ = std::make_shared<Segment>(dim_);
  return *open_;
}

void SegmentWriter::close_if_full() {
  if (open_->size() < kSegmentRows) return;
  done_.push_back(std::move(open_));
  open_.reset();
}

DbResult<std::shared_ptr<VectorSnapshot>> load_snapshot(Connection& conn) {
  auto snapshot = std::make_shared<VectorSnapshot>();
  auto stmt = conn.prepare(kLoadSql);
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, kMinEmbeddingBlobBytes); !b) return common::Err(query_error(b.error()));
  std::vector<std::pair<std::size_t, SegmentWriter>> writers;
  auto writer_for = [&](std::size_t dim) -> SegmentWriter& {
    for (auto& [d, w] : writers)
      if (d == dim) return w;
    writers.emplace_back(dim, SegmentWriter(dim));
    return writers.back().second;
  };
  for (std::size_t read = 0;; ++read) {
    // A stop of the background worker ends its load within a few rows.
    if (read % 256 == 255 && catch_up_stopping()) return common::Err(DbError::query("stopped"));
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) break;
    auto rowid = stmt->int64(0);
    if (!rowid || stmt->column_type(1) != SQLITE_BLOB || !readable_row(*stmt, 2)) {
      // The reference would stop at this row with an error: let it.
      snapshot->use_reference = true;
      return snapshot;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt->raw(), 1));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt->raw(), 1));
    if (size < 4 || size % 4 != 0) continue;  // not a whole number of floats
    writer_for(size / 4).add(*rowid, bytes);
  }
  for (auto& [dim, writer] : writers) {
    VectorGroup group;
    group.dim = dim;
    writer.finish(group.segments);
    snapshot->groups.push_back(std::move(group));
  }
  return snapshot;
}

}  // namespace db::vector_detail
