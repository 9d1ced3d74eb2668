// A real encrypted index for the search tests: chunk rows written straight
// into `embeddings` (the store's triggers fill the full-text index), with
// embedding vectors the test chooses, so every similarity is known.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db/chunk_terms.hpp"
#include "db/schema.hpp"
#include "db/search.hpp"
#include "db/search_trace.hpp"
#include "db_test_util.hpp"
#include "random_unit.hpp"
#include "test_support.hpp"

namespace search_test {

// The search's step lines while it lives, one per line; the console stays
// as it was (a search writes nothing there).
class TraceCapture {
 public:
  TraceCapture() {
    db::set_search_trace([this](std::string_view line) { lines_.append(line).push_back('\n'); });
  }
  ~TraceCapture() { db::set_search_trace(nullptr); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;
  std::string finish() {
    db::set_search_trace(nullptr);
    return lines_;
  }

 private:
  std::string lines_;
};

constexpr std::size_t kDim = 384;
using Vec = std::vector<float>;

inline Vec axis(std::size_t k, float scale = 1.0f) {
  Vec v(kDim, 0.0f);
  v[k] = scale;
  return v;
}

// cos_theta * e_topic + sin_theta * e_noise: similarity cos_theta (to float
// rounding) with axis(topic), 0 with every other axis but `noise`.
inline Vec mix(std::size_t topic, float cos_theta, std::size_t noise) {
  Vec v(kDim, 0.0f);
  v[topic] = cos_theta;
  v[noise] = std::sqrt(1.0f - cos_theta * cos_theta);
  return v;
}

inline Vec random_unit(std::mt19937& rng, std::size_t dim = kDim) { return test_support::random_unit(rng, dim); }

inline std::string blob_of(const Vec& v) {
  std::string bytes(v.size() * 4, '\0');
  std::memcpy(bytes.data(), v.data(), bytes.size());  // little-endian hosts
  return bytes;
}

struct Chunk {
  std::string chunk_id;
  std::string content;
  std::optional<std::string> source_file;  // relative to the vault folder, or absolute when it starts with "/"
  std::string created_at = "2024-01-01 00:00:00";
  std::optional<Vec> vector;
};

class Index {
 public:
  Index() {
    auto r = db::initialize_schema(vault_.db_path());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string_unredacted());
    conn_ = db_test::open(vault_.db_path());
    // The fixture's own writes need no durability; the searches open their own connections.
    db_test::exec(conn_, "PRAGMA synchronous = OFF");
  }

  const std::string db_path() const { return vault_.db_path(); }
  db::Connection& conn() { return conn_; }

  // The stored (canonical) path of a vault file.
  std::string path(const std::string& relative) const {
    return relative.rfind('/', 0) == 0 ? relative : vault_.dir().str("vault/" + relative);
  }

  // Creates the file on disk so its hits carry date_modified.
  void create_file(const std::string& relative, const std::string& text = "x") {
    std::filesystem::path p = path(relative);
    std::filesystem::create_directories(p.parent_path());
    test_support::write_file(p, text);
  }

  void add(const Chunk& c) {
    std::optional<std::string> source = c.source_file ? std::optional(path(*c.source_file)) : std::nullopt;
    auto stmt = conn_.prepare(
        "INSERT INTO embeddings (chunk_id, entity_id, content, embedding, source_file, created_at) "
        "VALUES (?, 'profile-default', ?, ?, ?, ?)");
    ASSERT_TRUE(stmt.ok()) << stmt.error().message;
    std::string blob = c.vector ? blob_of(*c.vector) : std::string();
    ASSERT_TRUE(stmt->bind(1, c.chunk_id).ok());
    ASSERT_TRUE(stmt->bind(2, c.content).ok());
    if (c.vector)
      ASSERT_TRUE(stmt->bind(3, db::Blob{blob.data(), blob.size()}).ok());
    else
      ASSERT_TRUE(stmt->bind(3, db::Null{}).ok());
    ASSERT_TRUE(stmt->bind(4, source).ok());
    ASSERT_TRUE(stmt->bind(5, c.created_at).ok());
    auto run = stmt->run();
    ASSERT_TRUE(run.ok()) << run.error().message;
    note_terms(c.content);
  }

  // As the chunk store does with every chunk it writes.
  void note_terms(const std::string& content) {
    auto noted = db::record_chunk_terms(conn_, {content});
    ASSERT_TRUE(noted.ok()) << noted.error().message;
  }

  // A chunk whose embedding blob is the given bytes exactly.
  void add_blob(const std::string& chunk_id, const std::string& content, const std::string& bytes) {
    auto r = conn_.execute(
        "INSERT INTO embeddings (chunk_id, entity_id, content, embedding, source_file, created_at) "
        "VALUES (?, 'profile-default', ?, ?, NULL, '2024-01-01 00:00:00')",
        chunk_id, content, db::Blob{bytes.data(), bytes.size()});
    ASSERT_TRUE(r.ok()) << r.error().message;
    note_terms(content);
  }

  void add_person(const std::string& name, const std::string& type = "Person") {
    auto r = conn_.execute(
        "INSERT INTO entities (entity_id, rowid, entity_type, display_name) "
        "VALUES (?1 || '-' || ?2, (SELECT MAX(rowid) + 1 FROM entities), ?2, ?1)",
        name, type);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  void mark_derived(const std::string& relative) {
    auto r = conn_.execute(
        "INSERT INTO document_provenance (source_file, provenance, set_by) VALUES (?, 'derived', 'test')",
        path(relative));
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  void exec(const std::string& sql) { db_test::exec(conn_, sql); }
  std::vector<std::string> rows(const std::string& sql) { return db_test::rows(conn_, sql); }

 private:
  test_support::TempVault vault_;
  db::Connection conn_;
};

// The virtual-machine steps of every statement run on a connection (the
// full-text and substring indexes' own statements included), and each run
// of one statement that took more than `heavy_steps` (as a statement reading
// every row of a table does).
class StepCount {
 public:
  StepCount(db::Connection& conn, int heavy_steps) : db_(conn.raw()), heavy_steps_(heavy_steps) {
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s; s = sqlite3_next_stmt(db_, s))
      sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1);
    sqlite3_trace_v2(db_, SQLITE_TRACE_PROFILE, &StepCount::on_trace, this);
  }
  ~StepCount() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StepCount(const StepCount&) = delete;
  StepCount& operator=(const StepCount&) = delete;

  std::int64_t steps = 0;
  std::string heavy;

 private:
  static int on_trace(unsigned type, void* self_ptr, void* stmt_ptr, void*) {
    if (type != SQLITE_TRACE_PROFILE) return 0;
    auto* self = static_cast<StepCount*>(self_ptr);
    auto* stmt = static_cast<sqlite3_stmt*>(stmt_ptr);
    const int n = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
    self->steps += n;
    if (n > self->heavy_steps_) self->heavy += std::to_string(n) + " steps: " + sqlite3_sql(stmt) + "\n";
    return 0;
  }
  sqlite3* db_;
  int heavy_steps_;
};

inline db::QueryEmbedder fixed(Vec v) {
  return [v = std::move(v)](std::string_view) { return v; };
}

inline db::SearchFilters mode(db::SearchMode m) {
  db::SearchFilters f;
  f.mode = m;
  f.include_derived = true;
  return f;
}

inline std::vector<std::string> ids(const db::SearchHits& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.chunk_id);
  return out;
}

inline std::vector<std::string> types(const db::SearchHits& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.search_type);
  return out;
}

// The hits as the JSON records a user's search shows.
inline common::Json records(const db::SearchHits& hits) {
  common::Json out = common::Json::array();
  for (const auto& h : hits) out.push_back(db::search_hit_json(h));
  return out;
}

inline db::SearchHits search_ok(const std::string& db_path, const std::string& query, const db::SearchFilters& f,
                                const db::QueryEmbedder& embed,
                                db::SearchPath path = db::SearchPath::Indexed) {
  auto r = db::hybrid_search_with_filters(db_path, query, f, embed, path);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string_unredacted());
  return r.ok() ? *r : db::SearchHits{};
}

}  // namespace search_test
