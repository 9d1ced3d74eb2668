#include "db/search_text_index.hpp"

#include <fmt/core.h>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "db/chunk_terms.hpp"
#include "db/search_catch_up.hpp"
#include "db/search_timing.hpp"

namespace db {
namespace {

// The index's structure record (it changes with every write to the index)
// and its totals record (row count, then tokens per column).
constexpr const char* kStampSql = "SELECT id, block FROM embeddings_fts_data WHERE id IN (1, 10) ORDER BY id";
constexpr const char* kDocsizeSql = "SELECT id, sz FROM embeddings_fts_docsize ORDER BY id";
// One row per occurrence of a term, by row id.
constexpr const char* kInstancesTableSql =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.embeddings_fts_instances USING fts5vocab(main, embeddings_fts, instance)";
constexpr const char* kInstancesSql = "SELECT doc FROM temp.embeddings_fts_instances WHERE term = ?";
// The rows a change touched, tokenized as the index tokenizes them (the same
// default tokenizer) in a table of the connection's own: their terms and
// token counts, which the index itself does not give by row.
constexpr const char* kChangedContentSql = "SELECT content FROM main.embeddings WHERE rowid = ?";
constexpr const char* kRowSizeSql = "SELECT sz FROM embeddings_fts_docsize WHERE id = ?";

// SQLite's variable-length integer (as the index stores its sizes): seven
// bits a byte, high bit set when more follow, the ninth byte whole.
std::optional<std::uint64_t> read_varint(const std::vector<std::uint8_t>& bytes, std::size_t& pos) {
  std::uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (pos >= bytes.size()) return std::nullopt;
    const std::uint8_t byte = bytes[pos++];
    if (i == 8) return (value << 8) | byte;
    value = (value << 7) | (byte & 0x7f);
    if (!(byte & 0x80)) return value;
  }
  return std::nullopt;
}

struct Posting {
  std::int64_t rowid;
  std::uint32_t count;  // occurrences in the row
};
using Postings = std::vector<Posting>;

struct IndexState {
  std::vector<std::uint8_t> structure, totals;
  bool operator==(const IndexState&) const = default;
};

// A row without a size record (a count of its own is 0 or more; -1 is a
// record the index itself would refuse).
constexpr std::int32_t kNoRecord = std::numeric_limits<std::int32_t>::min();

// Every row's size record as loaded, by row id.
struct SizeRecords {
  std::vector<std::int64_t> rowids;   // ascending
  std::vector<std::int32_t> counts;   // -1: a record the index itself would refuse
  // The same counts by rowid - first, kNoRecord where no row has a record,
  // when the row ids are dense enough for that to cost little more.
  std::int64_t first = 0;
  std::vector<std::int32_t> by_rowid;
};

// A changed row's record in the overlay (kNoRecord: the row is gone).
using SizeChange = std::pair<std::int64_t, std::int32_t>;

// Every row's token count: the records as loaded, with the rows written
// since in a small overlay, so that following an edit costs the rows it
// touched and not a copy of every row's record; the overlay is folded into
// the records once it grows past a share of them.
struct Sizes {
  std::int64_t rows = 0, tokens = 0;  // from the totals record
  std::shared_ptr<const SizeRecords> records;
  std::vector<SizeChange> changed;  // ascending row ids
};

// What is kept for one database at one key and index state.
struct ChangedRows;

// A kept term's postings as of the first `applied` changes followed since
// (KeptIndex::changes): a change is applied to a term's list when a search
// next asks for the term, so that following an edit costs the lists the
// next searches read, not every list kept.
struct KeptTerm {
  std::shared_ptr<const Postings> list;
  std::size_t applied = 0;
};

// Changes kept for terms not asked for since; past this many every list is
// brought up to date and they are let go.
constexpr std::size_t kMaxPendingChanges = 16;

struct KeptIndex {
  EmbeddingsChangeKey key;
  IndexState state;
  std::shared_ptr<const Sizes> sizes;  // none until loaded
  std::unordered_map<std::string, KeptTerm> terms;
  std::vector<std::shared_ptr<const ChangedRows>> changes;
  std::size_t postings = 0;
};

SqlResult<IndexState> read_state(Connection& conn) {
  IndexState state;
  TRY_ASSIGN(Statement stmt, conn.prepare_cached(kStampSql));
  while (true) {
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    TRY_ASSIGN(std::int64_t id, stmt.int64(0));
    TRY_ASSIGN(std::vector<std::uint8_t> block, stmt.blob(1));
    (id == 1 ? state.totals : state.structure) = std::move(block);
  }
  return state;
}

// Row count and total tokens from the totals record; false when it does not
// read as one (one column: the row count, then that column's tokens).
bool read_totals(const IndexState& state, Sizes& kept) {
  const auto& bytes = state.totals;
  if (bytes.empty()) return false;
  std::size_t pos = 0;
  auto rows = read_varint(bytes, pos);
  auto tokens = read_varint(bytes, pos);
  if (!rows || !tokens) return false;
  kept.rows = static_cast<std::int64_t>(*rows);
  kept.tokens = static_cast<std::int64_t>(*tokens);
  return true;
}

// A row's size record as a token count; -1 when it does not read as one.
std::int32_t record_size(const Statement& stmt, int col) {
  auto blob = stmt.blob(col);
  if (!blob) return -1;
  std::size_t pos = 0;
  auto value = read_varint(*blob, pos);
  if (value && pos == blob->size() && *value <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return static_cast<std::int32_t>(*value);
  return -1;
}

void index_by_rowid(SizeRecords& kept) {
  kept.first = 0;
  kept.by_rowid.clear();
  if (!kept.rowids.empty()) {
    const std::uint64_t span =
        static_cast<std::uint64_t>(kept.rowids.back()) - static_cast<std::uint64_t>(kept.rowids.front());
    if (span < 2 * kept.rowids.size() + 1024) {
      kept.first = kept.rowids.front();
      kept.by_rowid.assign(static_cast<std::size_t>(span) + 1, kNoRecord);
      for (std::size_t i = 0; i < kept.rowids.size(); ++i)
        kept.by_rowid[static_cast<std::size_t>(static_cast<std::uint64_t>(kept.rowids[i]) -
                                               static_cast<std::uint64_t>(kept.first))] = kept.counts[i];
    }
  }
}

SqlResult<void> load_sizes(Connection& conn, Sizes& kept) {
  auto records = std::make_shared<SizeRecords>();
  TRY_ASSIGN(Statement stmt, conn.prepare(kDocsizeSql));
  for (std::size_t read = 0;; ++read) {
    if (read % 1024 == 1023 && catch_up_stopping()) return common::Err(SqlError{SQLITE_INTERRUPT, "stopped"});
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    TRY_ASSIGN(std::int64_t id, stmt.int64(0));
    records->rowids.push_back(id);
    records->counts.push_back(record_size(stmt, 1));
  }
  index_by_rowid(*records);
  kept.records = std::move(records);
  kept.changed.clear();
  return {};
}

SqlResult<Postings> load_postings(Connection& conn, const std::string& term) {
  TRY(conn.execute_batch(kInstancesTableSql));
  TRY_ASSIGN(Statement stmt, conn.prepare(kInstancesSql));
  TRY(stmt.bind(1, term));
  Postings postings;
  bool ordered = true;
  for (std::size_t read = 0;; ++read) {
    if (read % 1024 == 1023 && catch_up_stopping()) return common::Err(SqlError{SQLITE_INTERRUPT, "stopped"});
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    TRY_ASSIGN(std::int64_t doc, stmt.int64(0));
    if (!postings.empty() && postings.back().rowid == doc) {
      ++postings.back().count;
      continue;
    }
    if (!postings.empty() && doc < postings.back().rowid) ordered = false;
    postings.push_back(Posting{doc, 1});
  }
  if (!ordered) {
    std::sort(postings.begin(), postings.end(), [](const Posting& a, const Posting& b) { return a.rowid < b.rowid; });
    Postings merged;
    for (const Posting& p : postings) {
      if (!merged.empty() && merged.back().rowid == p.rowid)
        merged.back().count += p.count;
      else
        merged.push_back(p);
    }
    postings = std::move(merged);
  }
  return postings;
}

// The row's record as loaded (a count, or -1); kNoRecord when it has none.
std::int32_t loaded_record(const SizeRecords& kept, std::int64_t rowid) {
  if (!kept.by_rowid.empty()) {
    if (rowid < kept.first) return kNoRecord;
    const std::uint64_t at = static_cast<std::uint64_t>(rowid) - static_cast<std::uint64_t>(kept.first);
    if (at >= kept.by_rowid.size()) return kNoRecord;
    return kept.by_rowid[static_cast<std::size_t>(at)];
  }
  auto it = std::lower_bound(kept.rowids.begin(), kept.rowids.end(), rowid);
  if (it == kept.rowids.end() || *it != rowid) return kNoRecord;
  return kept.counts[static_cast<std::size_t>(it - kept.rowids.begin())];
}

// The row's record (as loaded_record) as of the overlay.
std::int32_t record_of(const Sizes& kept, std::int64_t rowid) {
  auto it = std::lower_bound(kept.changed.begin(), kept.changed.end(), rowid,
                             [](const SizeChange& c, std::int64_t id) { return c.first < id; });
  if (it != kept.changed.end() && it->first == rowid) return it->second;
  return loaded_record(*kept.records, rowid);
}

// The rows' token counts for row ids asked in ascending order (as the
// ranking asks): the overlay is walked along with them.
class SizeCursor {
 public:
  explicit SizeCursor(const Sizes& kept) : kept_(kept) {}
  // None when the index holds no readable record.
  std::optional<std::int32_t> operator()(std::int64_t rowid) {
    while (at_ < kept_.changed.size() && kept_.changed[at_].first < rowid) ++at_;
    const std::int32_t size = at_ < kept_.changed.size() && kept_.changed[at_].first == rowid
                                  ? kept_.changed[at_].second
                                  : loaded_record(*kept_.records, rowid);
    if (size < 0) return std::nullopt;
    return size;
  }

 private:
  const Sizes& kept_;
  std::size_t at_ = 0;
};

struct Ranked {
  double value;  // what bm25() returns: lower ranks first
  std::int64_t rowid;
};

// Scores every row holding a term (rows in id order) and keeps the best
// `limit`, equal values in the order offered.
std::optional<std::vector<std::int64_t>> rank(const Sizes& kept,
                                              const std::vector<std::shared_ptr<const Postings>>& lists,
                                              std::size_t limit) {
  const std::size_t phrases = lists.size();
  std::size_t matches = 0;
  for (const auto& list : lists) matches += list->size();
  if (matches == 0 || limit == 0) return std::vector<std::int64_t>{};
  if (kept.rows <= 0) return std::nullopt;

  const double k1 = 1.2;
  const double b = 0.75;
  const double avgdl = static_cast<double>(kept.tokens) / static_cast<double>(kept.rows);
  std::vector<double> idf(phrases);
  for (std::size_t i = 0; i < phrases; ++i) {
    const auto hits = static_cast<std::int64_t>(lists[i]->size());
    double value = std::log((kept.rows - hits + 0.5) / (hits + 0.5));
    if (value <= 0.0) value = 1e-6;
    idf[i] = value;
  }

  // Rows in id order across the lists: the least of the lists' next row
  // ids (a query has few words, so a look at each list beats a heap).
  constexpr std::int64_t kPastEnd = std::numeric_limits<std::int64_t>::max();
  std::vector<std::size_t> at(phrases, 0);
  std::vector<std::int64_t> next(phrases, kPastEnd);
  for (std::size_t i = 0; i < phrases; ++i)
    if (!lists[i]->empty()) next[i] = (*lists[i])[0].rowid;

  std::vector<double> freq(phrases, 0.0);
  SizeCursor size_of(kept);
  std::vector<Ranked> best;
  best.reserve(limit + 1);
  while (true) {
    const std::int64_t rowid = *std::min_element(next.begin(), next.end());
    if (rowid == kPastEnd) {
      // A list may end on the largest row id itself.
      bool left = false;
      for (std::size_t i = 0; i < phrases; ++i) left = left || at[i] < lists[i]->size();
      if (!left) break;
    }
    for (std::size_t i = 0; i < phrases; ++i) {
      freq[i] = 0.0;
      const Postings& list = *lists[i];
      while (at[i] < list.size() && list[at[i]].rowid == rowid) {
        freq[i] += static_cast<double>(list[at[i]].count);
        ++at[i];
      }
      next[i] = at[i] < list.size() ? list[at[i]].rowid : kPastEnd;
    }
    auto size = size_of(rowid);
    if (!size) return std::nullopt;
    const double D = static_cast<double>(*size);
    // A word the row lacks adds exactly +0.0 (its length term is the one
    // a word it holds divides by, so a NaN still shows there): skipped.
    const double length_term = k1 * (1 - b + b * D / avgdl);
    double score = 0.0;
    for (std::size_t i = 0; i < phrases; ++i)
      if (freq[i] != 0.0) score += idf[i] * ((freq[i] * (k1 + 1.0)) / (freq[i] + length_term));
    const double value = -1.0 * score;
    if (std::isnan(value)) return std::nullopt;
    if (best.size() == limit && !(value < best.back().value)) continue;
    auto pos = std::upper_bound(best.begin(), best.end(), value,
                                [](double v, const Ranked& r) { return v < r.value; });
    best.insert(pos, Ranked{value, rowid});
    if (best.size() > limit) best.pop_back();
  }
  std::vector<std::int64_t> ids;
  ids.reserve(best.size());
  for (const Ranked& r : best) ids.push_back(r.rowid);
  return ids;
}

// What one change did to the index: the token count and the plain terms
// (with their counts) of every touched row that is still there.
struct ChangedRows {
  std::vector<std::int64_t> rowids;          // ascending, every touched row
  std::map<std::int64_t, std::int32_t> sizes;  // the rows still there
  std::unordered_map<std::string, Postings> terms;
};

SqlResult<std::optional<ChangedRows>> read_changed_rows(Connection& conn, std::vector<std::int64_t> rowids) {
  ChangedRows out;
  out.rowids = std::move(rowids);
  TRY_ASSIGN(Statement size, conn.prepare_cached(kRowSizeSql));
  for (std::int64_t id : out.rowids) {
    if (catch_up_stopping()) return std::optional<ChangedRows>();
    TRY(size.reset());
    TRY(size.bind(1, id));
    TRY_ASSIGN(bool row, size.step());
    if (!row) continue;
    const std::int32_t count = record_size(size, 0);
    if (count < 0) return std::optional<ChangedRows>();
    out.sizes.emplace(id, count);
  }
  // Each row's text as the index took it from the row (any stored type as
  // its text), through the index's own tokenizer.
  std::vector<std::int64_t> ids;
  std::vector<std::string> texts;
  {
    TRY_ASSIGN(Statement content, conn.prepare_cached(kChangedContentSql));
    for (const auto& entry : out.sizes) {
      TRY(content.reset());
      TRY(content.bind(1, entry.first));
      TRY_ASSIGN(bool row, content.step());
      const auto* text = row ? reinterpret_cast<const char*>(sqlite3_column_text(content.raw(), 0)) : nullptr;
      if (!text) continue;
      ids.push_back(entry.first);
      texts.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(content.raw(), 0)));
    }
  }
  std::map<std::int64_t, std::int64_t> tokens;
  TRY(each_full_text_token(conn, std::vector<std::string_view>(texts.begin(), texts.end()),
                           [&](std::size_t which, std::string_view term, bool placed) {
                             const std::int64_t id = ids[which];
                             std::int64_t& counted = tokens[id];
                             if (placed || counted == 0) ++counted;
                             Postings& list = out.terms[std::string(term)];
                             if (!list.empty() && list.back().rowid == id)
                               ++list.back().count;
                             else
                               list.push_back(Posting{id, 1});
                           }));
  // Each row must tokenize to the count the index holds for it, or the two
  // tokenizers differ and only a fresh load is exact.
  for (const auto& [id, count] : out.sizes) {
    auto found = tokens.find(id);
    if ((found == tokens.end() ? 0 : found->second) != count) return std::optional<ChangedRows>();
  }
  for (auto& [term, list] : out.terms)
    std::sort(list.begin(), list.end(), [](const Posting& a, const Posting& b) { return a.rowid < b.rowid; });
  return std::optional<ChangedRows>(std::move(out));
}

// The overlay is folded into the records past this share of them.
constexpr std::size_t kSizeOverlayShare = 16;

// The records with the overlay folded in.
std::shared_ptr<const SizeRecords> folded_records(const Sizes& kept) {
  const SizeRecords& old = *kept.records;
  auto next = std::make_shared<SizeRecords>();
  next->rowids.reserve(old.rowids.size() + kept.changed.size());
  next->counts.reserve(old.rowids.size() + kept.changed.size());
  std::size_t from = 0;
  for (const auto& [id, size] : kept.changed) {
    const auto at = static_cast<std::size_t>(
        std::lower_bound(old.rowids.begin() + static_cast<std::ptrdiff_t>(from), old.rowids.end(), id) -
        old.rowids.begin());
    next->rowids.insert(next->rowids.end(), old.rowids.begin() + static_cast<std::ptrdiff_t>(from),
                        old.rowids.begin() + static_cast<std::ptrdiff_t>(at));
    next->counts.insert(next->counts.end(), old.counts.begin() + static_cast<std::ptrdiff_t>(from),
                        old.counts.begin() + static_cast<std::ptrdiff_t>(at));
    from = at < old.rowids.size() && old.rowids[at] == id ? at + 1 : at;
    if (size != kNoRecord) {
      next->rowids.push_back(id);
      next->counts.push_back(size);
    }
  }
  next->rowids.insert(next->rowids.end(), old.rowids.begin() + static_cast<std::ptrdiff_t>(from), old.rowids.end());
  next->counts.insert(next->counts.end(), old.counts.begin() + static_cast<std::ptrdiff_t>(from), old.counts.end());
  index_by_rowid(*next);
  return next;
}

// The kept sizes with the changed rows' records replaced; none when the sums
// do not come out at the index's new totals (a write that went around the
// change log, such as a rebuild or a back-fill).
std::optional<Sizes> follow_sizes(const Sizes& old, const ChangedRows& changed, const IndexState& state) {
  Sizes next;
  if (!read_totals(state, next)) return std::nullopt;
  std::int64_t rows = old.rows, tokens = old.tokens;
  // Every row still there is a touched one; the rows between them keep
  // their records where they are.
  std::vector<SizeChange> touched;
  touched.reserve(changed.rowids.size());
  for (std::int64_t id : changed.rowids) {
    const std::int32_t before = record_of(old, id);
    if (before != kNoRecord) {
      if (before < 0) return std::nullopt;
      rows -= 1;
      tokens -= before;
    }
    std::int32_t after = kNoRecord;
    if (auto added = changed.sizes.find(id); added != changed.sizes.end()) {
      after = added->second;
      rows += 1;
      tokens += added->second;
    }
    touched.emplace_back(id, after);
  }
  if (rows != next.rows || tokens != next.tokens) return std::nullopt;
  next.records = old.records;
  next.changed.reserve(old.changed.size() + touched.size());
  auto by_row = [](const SizeChange& a, const SizeChange& b) { return a.first < b.first; };
  std::merge(touched.begin(), touched.end(), old.changed.begin(), old.changed.end(), std::back_inserter(next.changed),
             by_row);
  // A row touched again: its newer record (merged first) wins.
  next.changed.erase(std::unique(next.changed.begin(), next.changed.end(),
                                 [](const SizeChange& a, const SizeChange& b) { return a.first == b.first; }),
                     next.changed.end());
  if (next.changed.size() > std::max<std::size_t>(1024, next.records->rowids.size() / kSizeOverlayShare)) {
    next.records = folded_records(next);
    next.changed.clear();
  }
  return next;
}

// A term's kept postings with the changed rows' replaced; the same list
// when the change touched none of its rows.
std::shared_ptr<const Postings> follow_postings(const std::string& term, const std::shared_ptr<const Postings>& old,
                                                const ChangedRows& changed) {
  auto found = changed.terms.find(term);
  const Postings* fresh = found == changed.terms.end() ? nullptr : &found->second;
  auto by_row = [](const Posting& p, std::int64_t id) { return p.rowid < id; };
  bool touched = false;
  for (std::int64_t id : changed.rowids) {
    auto at = std::lower_bound(old->begin(), old->end(), id, by_row);
    if (at != old->end() && at->rowid == id) {
      touched = true;
      break;
    }
  }
  if (!touched && !fresh) return old;
  // The touched rows' postings are replaced by their fresh ones (every fresh
  // posting is of a touched row); the runs between them are copied whole.
  Postings next;
  next.reserve(old->size() + (fresh ? fresh->size() : 0));
  auto added = fresh ? fresh->begin() : Postings::const_iterator();
  const auto added_end = fresh ? fresh->end() : Postings::const_iterator();
  auto from = old->begin();
  for (std::int64_t id : changed.rowids) {
    auto at = std::lower_bound(from, old->end(), id, by_row);
    next.insert(next.end(), from, at);
    if (at != old->end() && at->rowid == id) ++at;
    for (; added != added_end && added->rowid <= id; ++added)
      if (added->rowid == id) next.push_back(*added);
    from = at;
  }
  next.insert(next.end(), from, old->end());
  return std::make_shared<const Postings>(std::move(next));
}

// Past this many changed rows, loading again reads less than following.
std::size_t most_followed_rows(const Sizes& sizes) {
  return std::max<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(sizes.rows, 0)) / 4, 1024);
}
// Terms a search may ask the worker to load at once.
constexpr std::size_t kMaxWantedTerms = 64;

using DatabaseId = std::pair<std::uint64_t, std::uint64_t>;  // device and inode

// Tests: called in a search's follow once its rows are read, before what is
// kept is changed; none by default.
std::mutex follow_hook_mu;
std::function<void()> follow_hook;

bool same_position(const EmbeddingsChangeKey& a, const EmbeddingsChangeKey& b) {
  return a == b && a.log_seq == b.log_seq;
}

// What is kept is changed by the worker (loads, large follows) and by
// searches (a follow of a few rows), each under the lock, each only from
// the state it read: one that finds another state there drops its work.
// Searches read what is kept at their own key and state only; anything else
// they leave to the worker and ask the statement.
class TextIndexCache {
 public:
  static TextIndexCache& instance() {
    static auto* cache = new TextIndexCache();  // never destroyed: the catch-up worker uses it until exit
    return *cache;
  }

  std::optional<std::vector<std::int64_t>> top(Connection& conn, const EmbeddingsChangeKey& key,
                                               const std::string& db_path, const std::vector<std::string>& terms,
                                               std::size_t limit) {
    auto state = read_state(conn);
    if (!state) return std::nullopt;
    const DatabaseId id{key.device, key.inode};
    std::shared_ptr<const Sizes> sizes;
    std::vector<std::shared_ptr<const Postings>> lists;
    std::vector<std::string> missing;
    std::optional<EmbeddingsChangeKey> behind;  // what is kept, a little behind the search
    {
      std::lock_guard lock(mu_);
      auto found = databases_.find(id);
      if (found != databases_.end() && found->second.sizes) {
        KeptIndex& kept = found->second;
        if (kept.key == key && kept.state == *state)
          gather(kept, terms, sizes, lists, missing);
        else if (kept.key.counter < key.counter)
          behind = kept.key;
      }
    }
    // Followed here, or by another follow that came first to the same
    // state (the worker's, between searches): what is kept answers. Before,
    // one that lost that race asked the index, and on common words that
    // took ten times a kept answer.
    if (behind) {
      (void)follow_here(conn, id, *behind, key, *state);
      std::lock_guard lock(mu_);
      auto found = databases_.find(id);
      if (found != databases_.end() && found->second.sizes && found->second.key == key &&
          found->second.state == *state)
        gather(found->second, terms, sizes, lists, missing);
    }
    if (!sizes || !missing.empty()) {
      note_search_step(!sizes ? (behind ? "text: from the index, not followed"
                                        : "text: from the index, none kept at its state")
                              : "text: from the index, terms not kept");
      want(db_path, key, sizes ? missing : terms);
      return std::nullopt;
    }
    if (!behind) note_search_step("text: kept");
    return rank(*sizes, lists, limit);
  }

  void clear() {
    stop_search_catch_up();
    std::lock_guard lock(mu_);
    databases_.clear();
    wanted_.clear();
  }

  SearchTextIndexStats stats() {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  // The kept lists of `terms` (each brought up to the changes followed
  // since it was last asked for); the terms not kept go to `missing`.
  void gather(KeptIndex& kept, const std::vector<std::string>& terms, std::shared_ptr<const Sizes>& sizes,
              std::vector<std::shared_ptr<const Postings>>& lists, std::vector<std::string>& missing) {
    for (const std::string& term : terms) {
      auto found = kept.terms.find(term);
      if (found == kept.terms.end()) {
        missing.push_back(term);
        continue;
      }
      catch_up(kept, found->first, found->second);
      lists.push_back(found->second.list);
    }
    sizes = kept.sizes;
  }

  // A search's follow of the rows changed since `from` (the background
  // worker keeps them few while searches come); false when they are more
  // than a follow is worth (or the log cannot say), or another follow came
  // first.
  bool follow_here(Connection& conn, const DatabaseId& id, const EmbeddingsChangeKey& from,
                   const EmbeddingsChangeKey& key, const IndexState& state) {
    auto rows = embeddings_rows_changed_between(conn, from, key);
    if (!rows || !*rows) return false;
    {
      std::lock_guard lock(mu_);
      auto found = databases_.find(id);
      if (found == databases_.end() || !found->second.sizes ||
          (*rows)->size() > most_followed_rows(*found->second.sizes))
        return false;
    }
    note_search_step(fmt::format("text: followed {} rows", (*rows)->size()));
    auto changed = read_changed_rows(conn, std::move(**rows));
    if (!changed || !*changed) return false;
    std::function<void()> hook;
    {
      std::lock_guard lock(follow_hook_mu);
      hook = follow_hook;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    auto found = databases_.find(id);
    if (found == databases_.end() || !found->second.sizes || !same_position(found->second.key, from)) return false;
    if (!apply_follow(found->second, key, state, std::move(**changed))) return false;
    ++stats_.followed_by_searches;
    return true;
  }

  // Brings `kept` to `key` by the rows `changed` names: their sizes and the
  // kept terms' postings in them are read again, the rest stays. False when
  // the sums disagree with the index's totals (`kept` is then as it was).
  bool apply_follow(KeptIndex& kept, const EmbeddingsChangeKey& key, const IndexState& state, ChangedRows changed) {
    auto sizes = follow_sizes(*kept.sizes, changed, state);
    if (!sizes) return false;
    kept.key = key;
    kept.state = state;
    kept.sizes = std::make_shared<const Sizes>(std::move(*sizes));
    kept.changes.push_back(std::make_shared<const ChangedRows>(std::move(changed)));
    if (kept.changes.size() > kMaxPendingChanges) {
      for (auto& [term, entry] : kept.terms) catch_up(kept, term, entry);
      for (auto& [term, entry] : kept.terms) entry.applied = 0;
      kept.changes.clear();
    }
    return true;
  }

  // Notes the terms a search wanted and has the worker bring what is kept
  // of the database to its newest key.
  void want(const std::string& db_path, const EmbeddingsChangeKey& key, const std::vector<std::string>& terms) {
    {
      std::lock_guard lock(mu_);
      const DatabaseId id{key.device, key.inode};
      // A few databases at most: the program has one; tests and tools open more.
      if (wanted_.size() >= 4 && !wanted_.count(id)) wanted_.clear();
      std::set<std::string>& wanted = wanted_[id];
      for (const std::string& term : terms)
        if (wanted.size() < kMaxWantedTerms) wanted.insert(term);
    }
    catch_up_in_background(CatchUpTarget{db_path, key.device, key.inode}, "full-text postings",
                           [db_path](Connection& conn) { instance().catch_up_on_worker(conn, db_path); });
  }

  // On the worker: what is kept brought to the newest key (followed when the
  // log names few enough rows, else loaded again with the terms it held),
  // then the terms the searches wanted loaded at that key.
  void catch_up_on_worker(Connection& conn, const std::string& db_path) {
    const std::optional<EmbeddingsChangeKey> key = read_embeddings_change_key(conn, db_path);
    if (!key) return;
    auto state = read_state(conn);
    if (!state) return;
    const DatabaseId id{key->device, key->inode};
    std::optional<EmbeddingsChangeKey> kept_key;
    std::shared_ptr<const Sizes> kept_sizes;
    IndexState kept_state;
    std::vector<std::string> terms;
    {
      std::lock_guard lock(mu_);
      if (auto wanted = wanted_.find(id); wanted != wanted_.end()) {
        terms.assign(wanted->second.begin(), wanted->second.end());
        wanted_.erase(wanted);
      }
      if (auto found = databases_.find(id); found != databases_.end() && found->second.sizes) {
        kept_key = found->second.key;
        kept_sizes = found->second.sizes;
        kept_state = found->second.state;
        for (const auto& [term, entry] : found->second.terms) terms.push_back(term);
      }
    }
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    const bool current = kept_key && *kept_key == *key && kept_state == *state;
    if (!current && !(kept_key && follow_on_worker(conn, id, *kept_key, kept_sizes, *key, *state)) &&
        !load_on_worker(conn, id, kept_key, *key, *state, terms))
      return;
    load_terms_on_worker(conn, id, *key, *state, terms);
  }

  bool follow_on_worker(Connection& conn, const DatabaseId& id, const EmbeddingsChangeKey& from,
                        const std::shared_ptr<const Sizes>& sizes, const EmbeddingsChangeKey& key,
                        const IndexState& state) {
    auto rows = embeddings_rows_changed_between(conn, from, key);
    if (!rows || !*rows) return false;
    if ((*rows)->size() > most_followed_rows(*sizes)) return false;
    auto changed = read_changed_rows(conn, std::move(**rows));
    if (!changed || !*changed || catch_up_stopping()) return false;
    std::lock_guard lock(mu_);
    auto found = databases_.find(id);
    if (found == databases_.end() || found->second.sizes != sizes || !same_position(found->second.key, from))
      return false;
    if (!apply_follow(found->second, key, state, std::move(**changed))) return false;
    ++stats_.followed_by_worker;
    return true;
  }

  // Every row's size and the postings of `terms` (as many as the bound
  // keeps) read at `key`, kept in place of what was kept unless a newer
  // state was kept meanwhile.
  bool load_on_worker(Connection& conn, const DatabaseId& id, const std::optional<EmbeddingsChangeKey>& was,
                      const EmbeddingsChangeKey& key, const IndexState& state, const std::vector<std::string>& terms) {
    KeptIndex fresh;
    fresh.key = key;
    fresh.state = state;
    auto sizes = std::make_shared<Sizes>();
    if (!read_totals(state, *sizes) || !load_sizes(conn, *sizes)) return false;
    fresh.sizes = std::move(sizes);
    for (const std::string& term : terms) {
      if (catch_up_stopping()) return false;
      auto loaded = load_postings(conn, term);
      if (!loaded) return false;
      if (fresh.postings + loaded->size() > kSearchTextPostings) break;
      fresh.postings += loaded->size();
      fresh.terms.emplace(term, KeptTerm{std::make_shared<const Postings>(std::move(*loaded)), 0});
    }
    if (catch_up_stopping()) return false;
    std::lock_guard lock(mu_);
    if (databases_.size() >= 4 && !databases_.count(id)) databases_.clear();
    auto found = databases_.find(id);
    const bool unchanged = found == databases_.end() || !found->second.sizes
                               ? !was
                               : was && same_position(found->second.key, *was);
    if (!unchanged) return false;
    databases_[id] = std::move(fresh);
    ++stats_.loads;
    return true;
  }

  // The postings of the terms not kept yet, read at `key` and kept while
  // that is still the state kept.
  void load_terms_on_worker(Connection& conn, const DatabaseId& id, const EmbeddingsChangeKey& key,
                            const IndexState& state, const std::vector<std::string>& terms) {
    for (const std::string& term : terms) {
      {
        std::lock_guard lock(mu_);
        auto found = databases_.find(id);
        if (found == databases_.end() || !same_position(found->second.key, key) || !(found->second.state == state))
          return;
        if (found->second.terms.count(term)) continue;
      }
      if (catch_up_stopping()) return;
      auto loaded = load_postings(conn, term);
      if (!loaded) return;
      std::lock_guard lock(mu_);
      auto found = databases_.find(id);
      if (found == databases_.end() || !same_position(found->second.key, key) || !(found->second.state == state))
        return;
      KeptIndex& kept = found->second;
      if (kept.postings + loaded->size() > kSearchTextPostings) {
        kept.terms.clear();
        kept.postings = 0;
      }
      kept.postings += loaded->size();
      kept.terms.emplace(term, KeptTerm{std::make_shared<const Postings>(std::move(*loaded)), kept.changes.size()});
      ++stats_.terms_loaded;
    }
  }

  // Applies to one term's list the changes followed since it was last current.
  static void catch_up(KeptIndex& kept, const std::string& term, KeptTerm& entry) {
    if (entry.applied == kept.changes.size()) return;
    const std::size_t before = entry.list->size();
    for (; entry.applied < kept.changes.size(); ++entry.applied)
      entry.list = follow_postings(term, entry.list, *kept.changes[entry.applied]);
    kept.postings = kept.postings + entry.list->size() - std::min(before, kept.postings);
  }

  std::mutex mu_;
  std::map<DatabaseId, KeptIndex> databases_;
  std::map<DatabaseId, std::set<std::string>> wanted_;  // terms the searches asked for, not kept
  SearchTextIndexStats stats_;
};

}  // namespace

bool plain_index_term(const std::string& word) {
  if (word.empty()) return false;
  for (char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::optional<std::vector<std::int64_t>> kept_full_text_top(Connection& conn, const EmbeddingsChangeKey& key,
                                                            const std::string& db_path,
                                                            const std::vector<std::string>& terms,
                                                            std::size_t limit) {
  if (terms.empty()) return std::nullopt;
  for (const std::string& term : terms)
    if (!plain_index_term(term)) return std::nullopt;
  return TextIndexCache::instance().top(conn, key, db_path, terms, limit);
}

void clear_search_text_index() { TextIndexCache::instance().clear(); }

void set_search_text_follow_hook_for_tests(std::function<void()> hook) {
  std::lock_guard lock(follow_hook_mu);
  follow_hook = std::move(hook);
}

SearchTextIndexStats search_text_index_stats() { return TextIndexCache::instance().stats(); }

}  // namespace db
