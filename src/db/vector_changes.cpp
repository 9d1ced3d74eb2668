#include "db/vector_changes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <sqlite3.h>

#include "db/search_catch_up.hpp"

namespace db {
namespace {

using vector_detail::kSegmentRows;
using vector_detail::kTailRows;
using vector_detail::readable_row;
using vector_detail::SegmentView;
using vector_detail::SegmentWriter;
using vector_detail::Segment;
using vector_detail::VectorGroup;

// One row of the load, by rowid: the rows a change touched.
constexpr const char* kChangedRowSql =
    "SELECT embedding, typeof(chunk_id), typeof(content), typeof(source_file), typeof(created_at) "
    "FROM embeddings WHERE rowid = ? AND embedding IS NOT NULL AND length(embedding) >= ?";
// The oldest entry kept (min() alone is one step down the key; with max()
// beside it, a scan of the whole log).
constexpr const char* kLogSpanSql = "SELECT min(seq) FROM embeddings_change_log";
constexpr const char* kChangedRowidsSql =
    "SELECT DISTINCT row_id FROM embeddings_change_log WHERE seq > ? AND seq <= ? ORDER BY row_id";
constexpr const char* kKeySql =
    "SELECT c.generation, c.counter, "
    "(SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'embeddings' AND name IN "
    "('embeddings_changes_ai', 'embeddings_changes_ad', 'embeddings_changes_au')), "
    "(SELECT schema_version FROM pragma_schema_version), "
    "(SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'embeddings' AND name IN "
    "('embeddings_change_log_ai', 'embeddings_change_log_ad', 'embeddings_change_log_au')), "
    "(SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'embeddings' AND name IN "
    "('embeddings_ai', 'embeddings_ad', 'embeddings_au')) "
    "FROM embeddings_changes c WHERE c.id = 1";
constexpr const char* kLogHeadSql = "SELECT max(seq) FROM embeddings_change_log";
// The key's values and the log's head at once, for a database whose
// triggers are known (see TriggerFacts).
constexpr const char* kQuickKeySql =
    "SELECT c.generation, c.counter, (SELECT schema_version FROM pragma_schema_version), "
    "(SELECT max(seq) FROM embeddings_change_log) FROM embeddings_changes c WHERE c.id = 1";

// The current row of a changed rowid: its decoded blob's dimension and
// bytes, none when it no longer belongs to the load.
struct ChangedRow {
  std::int64_t rowid;
  std::size_t dim;
  std::vector<std::uint8_t> blob;
};

// The rows behind the log entries after `from` up to `to`; none when one
// would make the reference fail (the caller then loads everything again).
DbResult<std::optional<std::pair<std::vector<std::int64_t>, std::vector<ChangedRow>>>> read_changes(
    Connection& conn, std::int64_t from, std::int64_t to) {
  using Out = std::optional<std::pair<std::vector<std::int64_t>, std::vector<ChangedRow>>>;
  auto run = [&]() -> SqlResult<Out> {
    std::vector<std::int64_t> touched;
    {
      TRY_ASSIGN(Statement ids, conn.prepare_cached(kChangedRowidsSql));
      TRY(ids.bind(1, from));
      TRY(ids.bind(2, to));
      while (true) {
        TRY_ASSIGN(bool row, ids.step());
        if (!row) break;
        TRY_ASSIGN(std::int64_t id, ids.int64(0));
        touched.push_back(id);
      }
    }
    std::vector<ChangedRow> present;
    TRY_ASSIGN(Statement stmt, conn.prepare_cached(kChangedRowSql));
    for (std::int64_t id : touched) {
      if (catch_up_stopping()) return common::Err(SqlError{SQLITE_INTERRUPT, "stopped"});
      TRY(stmt.reset());
      TRY(stmt.bind(1, id));
      TRY(stmt.bind(2, kMinEmbeddingBlobBytes));
      TRY_ASSIGN(bool row, stmt.step());
      if (!row) continue;
      if (stmt.column_type(0) != SQLITE_BLOB || !readable_row(stmt, 1)) return Out();
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.raw(), 0));
      auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt.raw(), 0));
      if (size < 4 || size % 4 != 0) continue;
      present.push_back(ChangedRow{id, size / 4, std::vector<std::uint8_t>(bytes, bytes + size)});
    }
    return Out(std::make_pair(std::move(touched), std::move(present)));
  };
  return run().map_err(query_error);
}

// The group with the touched rows dropped and the present ones (all of this
// dimension, ascending) put in their place. A segment no change reaches is
// shared with the old group as it is; one that only loses rows is shared
// with more rows marked gone, until a quarter of it would be; rows past the
// last segment's range are added to it while it is small, else make
// segments of their own. Only a segment that gains rows inside its range
// (a row id written again) or loses too many is copied.
VectorGroup apply_to_group(const VectorGroup& old, const std::vector<std::int64_t>& touched,
                           const std::vector<const ChangedRow*>& added) {
  VectorGroup out;
  out.dim = old.dim;
  const std::size_t n = old.segments.size();
  // The rows after every segment's range.
  std::size_t tail_from = added.size();
  if (n > 0) {
    const std::int64_t last = old.segments.back().segment->rowids.back();
    tail_from = static_cast<std::size_t>(
        std::upper_bound(added.begin(), added.end(), last, [](std::int64_t id, const ChangedRow* row) {
          return id < row->rowid;
        }) - added.begin());
  }
  std::size_t next_add = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const SegmentView& view = old.segments[i];
    const Segment& seg = *view.segment;
    // Rows that sort before the next segment's first row belong here (the
    // first segment also takes everything before it), up to the tail.
    const std::size_t first_add = next_add;
    while (next_add < tail_from && (i + 1 == n || added[next_add]->rowid < old.segments[i + 1].segment->rowids.front()))
      ++next_add;
    // The segment's live rows the change removes or rewrites.
    std::vector<std::size_t> losing;
    for (auto t = std::lower_bound(touched.begin(), touched.end(), seg.rowids.front());
         t != touched.end() && *t <= seg.rowids.back(); ++t) {
      auto at = std::lower_bound(seg.rowids.begin(), seg.rowids.end(), *t);
      if (at != seg.rowids.end() && *at == *t) {
        const auto row = static_cast<std::size_t>(at - seg.rowids.begin());
        if (view.live(row)) losing.push_back(row);
      }
    }
    const bool gains = first_add != next_add;
    const bool small_tail = i + 1 == n && tail_from < added.size() && seg.size() < kTailRows;
    if (!gains && !small_tail) {
      if (losing.empty()) {
        out.segments.push_back(view);
        continue;
      }
      const std::size_t gone_rows = view.gone_rows + losing.size();
      if (gone_rows == seg.size()) continue;  // nothing left of it
      if (4 * gone_rows <= seg.size()) {
        auto gone = view.gone ? std::make_shared<std::vector<std::uint8_t>>(*view.gone)
                              : std::make_shared<std::vector<std::uint8_t>>(seg.size(), 0);
        for (std::size_t row : losing) (*gone)[row] = 1;
        out.segments.push_back(SegmentView{view.segment, std::move(gone), gone_rows});
        continue;
      }
    }
    // Copied: its live rows that stay, and the rows it gains, in order.
    SegmentWriter writer(out.dim);
    std::size_t a = first_add;
    for (std::size_t row = 0; row < seg.size(); ++row) {
      const std::int64_t id = seg.rowids[row];
      for (; a < next_add && added[a]->rowid < id; ++a) writer.add(added[a]->rowid, added[a]->blob.data());
      if (view.live(row) && !std::binary_search(touched.begin(), touched.end(), id)) writer.copy_row(seg, row);
    }
    for (; a < next_add; ++a) writer.add(added[a]->rowid, added[a]->blob.data());
    if (small_tail) {
      for (; a < added.size(); ++a) writer.add(added[a]->rowid, added[a]->blob.data());
      next_add = added.size();
    }
    writer.finish(out.segments);
  }
  if (next_add < added.size()) {
    SegmentWriter writer(out.dim);
    for (std::size_t a = next_add; a < added.size(); ++a) writer.add(added[a]->rowid, added[a]->blob.data());
    writer.finish(out.segments);
  }
  return out;
}

std::shared_ptr<VectorSnapshot> apply_changes(const VectorSnapshot& old, const std::vector<std::int64_t>& touched,
                                              const std::vector<ChangedRow>& present) {
  auto next = std::make_shared<VectorSnapshot>();
  std::vector<std::size_t> dims;
  for (const auto& g : old.groups) dims.push_back(g.dim);
  for (const auto& row : present)
    if (std::find(dims.begin(), dims.end(), row.dim) == dims.end()) dims.push_back(row.dim);
  for (std::size_t dim : dims) {
    std::vector<const ChangedRow*> added;
    for (const auto& row : present)
      if (row.dim == dim) added.push_back(&row);
    VectorGroup empty;
    empty.dim = dim;
    const VectorGroup* before = old.group(dim);
    next->groups.push_back(apply_to_group(before ? *before : empty, touched, added));
  }
  return next;
}

// A few databases at most: the program has one; tests and tools open more.
constexpr std::size_t kKnownDatabases = 4;

// What the key's statement learns of a database's triggers, which only a
// schema change (a new schema version) or another history (a new
// generation) can alter.
struct TriggerFacts {
  std::uint64_t device = 0, inode = 0;
  std::string generation;
  std::int64_t schema_version = 0;
  bool counted = false;  // the three counter triggers
  bool logged = false;   // the three change-log triggers
  bool fts = false;      // the three full-text triggers
};

class TriggerFactsCache {
 public:
  static TriggerFactsCache& instance() {
    static auto* cache = new TriggerFactsCache();  // never destroyed: the catch-up worker reads it until exit
    return *cache;
  }
  std::optional<TriggerFacts> find(std::uint64_t device, std::uint64_t inode) {
    std::lock_guard lock(mu_);
    for (const TriggerFacts& f : facts_)
      if (f.device == device && f.inode == inode) return f;
    return std::nullopt;
  }
  void note(TriggerFacts facts) {
    std::lock_guard lock(mu_);
    std::erase_if(facts_, [&](const TriggerFacts& f) { return f.device == facts.device && f.inode == facts.inode; });
    if (facts_.size() >= kKnownDatabases) facts_.erase(facts_.begin());
    facts_.push_back(std::move(facts));
  }
  void clear() {
    std::lock_guard lock(mu_);
    facts_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<TriggerFacts> facts_;  // oldest first
};

// The key from one short statement, when the triggers are known for the
// schema version and generation it reads (and the change log is kept).
std::optional<EmbeddingsChangeKey> quick_change_key(Connection& conn, const struct stat& st) {
  const auto facts = TriggerFactsCache::instance().find(static_cast<std::uint64_t>(st.st_dev),
                                                        static_cast<std::uint64_t>(st.st_ino));
  if (!facts || !facts->counted || !facts->logged) return std::nullopt;
  auto stmt = conn.prepare_cached(kQuickKeySql);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto generation = stmt->text(0);
  auto counter = stmt->int64(1);
  auto schema_version = stmt->int64(2);
  if (!generation || !counter || !schema_version || *generation != facts->generation ||
      *schema_version != facts->schema_version)
    return std::nullopt;
  auto head = stmt->int64(3);
  return EmbeddingsChangeKey{facts->device, facts->inode, *generation, *counter, *schema_version,
                             head.ok() ? *head : std::int64_t{0}, facts->fts};
}

}  // namespace

std::optional<EmbeddingsChangeKey> read_embeddings_change_key(Connection& conn, const std::string& db_path) {
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0) return std::nullopt;
  if (auto quick = quick_change_key(conn, st)) return quick;
  auto stmt = conn.prepare(kKeySql);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto generation = stmt->text(0);
  auto counter = stmt->int64(1);
  auto triggers = stmt->int64(2);
  auto schema_version = stmt->int64(3);
  auto log_triggers = stmt->int64(4);
  auto fts_triggers = stmt->int64(5);
  if (!generation || !counter || !triggers || !schema_version) return std::nullopt;
  TriggerFacts facts{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), *generation,
                     *schema_version, *triggers == 3, log_triggers && *log_triggers == 3,
                     fts_triggers && *fts_triggers == 3};
  TriggerFactsCache::instance().note(facts);
  if (!facts.counted) return std::nullopt;
  EmbeddingsChangeKey key{facts.device, facts.inode, *generation, *counter, *schema_version, std::nullopt, facts.fts};
  if (facts.logged) {
    if (auto head = conn.prepare(kLogHeadSql); head && head->step().value_or(false))
      key.log_seq = head->int64(0).ok() ? std::optional(*head->int64(0)) : std::optional<std::int64_t>(0);
  }
  return key;
}

DbResult<std::optional<std::vector<std::int64_t>>> embeddings_rows_changed_between(Connection& conn,
                                                                                  const EmbeddingsChangeKey& from,
                                                                                  const EmbeddingsChangeKey& to) {
  using Out = std::optional<std::vector<std::int64_t>>;
  if (from.device != to.device || from.inode != to.inode || from.generation != to.generation ||
      from.schema_version != to.schema_version || !from.log_seq || !to.log_seq || *from.log_seq > *to.log_seq ||
      from.counter > to.counter)
    return Out();
  if (*from.log_seq == *to.log_seq) return from.counter == to.counter ? Out(std::vector<std::int64_t>()) : Out();
  auto run = [&]() -> SqlResult<Out> {
    TRY_ASSIGN(Statement span, conn.prepare_cached(kLogSpanSql));
    TRY_ASSIGN(bool row, span.step());
    if (!row) return Out();
    auto first = span.int64(0);
    if (!first || *first > *from.log_seq + 1) return Out();
    std::vector<std::int64_t> rows;
    TRY_ASSIGN(Statement ids, conn.prepare_cached(kChangedRowidsSql));
    TRY(ids.bind(1, *from.log_seq));
    TRY(ids.bind(2, *to.log_seq));
    while (true) {
      TRY_ASSIGN(bool next, ids.step());
      if (!next) break;
      TRY_ASSIGN(std::int64_t id, ids.int64(0));
      rows.push_back(id);
    }
    return Out(std::move(rows));
  };
  return run().map_err(query_error);
}

namespace vector_detail {

DbResult<std::shared_ptr<VectorSnapshot>> follow_changes(Connection& conn,
                                                         const std::vector<std::shared_ptr<const VectorSnapshot>>& kept,
                                                         const EmbeddingsChangeKey& key) {
  if (!key.log_seq) return std::shared_ptr<VectorSnapshot>();
  const VectorSnapshot* base = nullptr;
  for (const auto& snapshot : kept)
    if (!snapshot->use_reference && snapshot->log_seq && *snapshot->log_seq <= *key.log_seq) base = snapshot.get();
  if (!base) return std::shared_ptr<VectorSnapshot>();
  auto span = conn.prepare_cached(kLogSpanSql);
  if (!span) return common::Err(query_error(span.error()));
  auto row = span->step();
  if (!row) return common::Err(query_error(row.error()));
  auto first = span->int64(0);
  // Entries after the base must all still be there.
  if (*key.log_seq > *base->log_seq && (!first || *first > *base->log_seq + 1))
    return std::shared_ptr<VectorSnapshot>();
  // However many rows changed, reading only those costs less than reading
  // them all, and the log holds a bounded number of entries.
  TRY_ASSIGN(auto changes, read_changes(conn, *base->log_seq, *key.log_seq));
  if (!changes) return std::shared_ptr<VectorSnapshot>();
  auto next = apply_changes(*base, changes->first, changes->second);
  next->followed_rows = changes->first.size();
  return next;
}

void clear_change_key_facts() { TriggerFactsCache::instance().clear(); }

}  // namespace vector_detail
}  // namespace db
