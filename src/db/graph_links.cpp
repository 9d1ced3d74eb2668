#include "db/graph_links.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/crypto.hpp"
#include "db/graph_detail.hpp"
#include "db/graph_entities.hpp"
#include "db/graph_triples.hpp"
#include "db/profile_entity.hpp"

namespace db {
namespace {

// The last component of the path as the caller wrote it ("/" separated,
// trailing "/" and "." components ignored); the whole path when there is none.
std::string file_display_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (!last || *last == "..") return std::string(path);
  return std::string(*last);
}

std::string attended_triple_id(const std::string& file_entity_id) {
  std::string id = std::string(kProfileEntityId) + "_attended_";
  for (char c : file_entity_id) id += (c == ' ' || c == '/' || c == ':' || c == '\\') ? '_' : c;
  return id;
}

}  // namespace

namespace {

thread_local HeldFileLinks* held_links = nullptr;

// Where the file's link goes, and whether it is there. Another file's link
// may hold its id ("a_b.md" and "a/b.md" spell the same); this file's link
// then takes the suffixed id. A failed check counts as a missing link.
graph_detail::TripleSlot attended_slot(Connection& conn, const std::string& file_id) {
  const std::string base_id = attended_triple_id(file_id);
  if (auto found = graph_detail::resolve_triple_slot(conn, base_id, kProfileEntityId, "ATTENDED", file_id))
    return std::move(found).value();
  return graph_detail::TripleSlot{base_id, false};
}

// A file to link: its path as given and its entity id.
struct LinkedFile {
  const std::string* path;
  std::string file_id;
};

// How a file's link id stands: no link holds it, this very link does, or
// another's does (looked at again one by one).
enum class SlotState { Free, Same, Other };

// The state of every file's link id, in one statement for them all: on a
// first index every file's link is new, and on every start after it every
// link is there; a lookup per file was most of the cost of either. Nothing
// when the lookup fails; never an id a JSON text cannot carry. Files missing
// from the answer are looked at one by one.
std::optional<std::unordered_map<std::string, SlotState>> attended_slot_states(Connection& conn,
                                                                             const std::vector<LinkedFile>& files) {
  std::unordered_map<std::string, SlotState> states;
  common::Json links = common::Json::array();
  for (const LinkedFile& file : files) {
    if (!common::is_valid_utf8(file.file_id)) continue;
    links.push_back(common::Json::array({attended_triple_id(file.file_id), file.file_id}));
  }
  if (links.empty()) return std::nullopt;
  auto stmt = conn.prepare_cached(
      "SELECT j.value->>1, k.triple_id IS NULL, "
      "k.subject_id IS ?1 AND k.predicate IS 'ATTENDED' AND k.object_id IS j.value->>1 "
      "FROM json_each(?2) AS j LEFT JOIN knowledge_graph AS k ON k.triple_id = j.value->>0");
  if (!stmt) return std::nullopt;
  if (auto bound = stmt->bind(1, std::string(kProfileEntityId)); !bound) return std::nullopt;
  if (auto bound = stmt->bind(2, common::dump_compact(links)); !bound) return std::nullopt;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    auto file_id = stmt->text(0);
    if (!file_id) return std::nullopt;
    const SlotState state = stmt->int64(1).value_or(0) != 0   ? SlotState::Free
                            : stmt->int64(2).value_or(0) != 0 ? SlotState::Same
                                                              : SlotState::Other;
    states.emplace(std::move(file_id).value(), state);
  }
  return states;
}

// ensure_file_attended_triples on an open connection.
DbResult<void> link_files(Connection& conn, const std::string& db_path, const std::vector<std::string>& file_paths) {
  common::Json entities = common::Json::array();
  common::Json links = common::Json::array();
  std::set<std::string> slots;
  // Files whose link needs another's to be in place first (two spellings of
  // one link id), or whose names a JSON text cannot carry, go one by one.
  std::vector<std::string> one_by_one;
  std::vector<LinkedFile> files;
  std::set<std::string> seen;
  for (const std::string& path : file_paths) {
    std::string file_id = "file:" + canonical_file_path(path);
    if (seen.insert(file_id).second) files.push_back({&path, std::move(file_id)});
  }
  const auto states = attended_slot_states(conn, files);
  for (const LinkedFile& file : files) {
    const std::string& path = *file.path;
    const std::string& file_id = file.file_id;
    // A free link id is this file's slot; one taken (by this link or by
    // another's) is resolved as for a single file.
    SlotState state = SlotState::Other;
    if (states)
      if (const auto found = states->find(file_id); found != states->end()) state = found->second;
    if (state == SlotState::Same) continue;
    const graph_detail::TripleSlot slot = state == SlotState::Free
                                              ? graph_detail::TripleSlot{attended_triple_id(file_id), false}
                                              : attended_slot(conn, file_id);
    if (slot.exists) continue;
    std::string name = file_display_name(path);
    if (!common::is_valid_utf8(file_id) || !common::is_valid_utf8(name) || !common::is_valid_utf8(slot.triple_id) ||
        !slots.insert(slot.triple_id).second) {
      one_by_one.push_back(path);
      continue;
    }
    entities.push_back(common::Json::array({file_id, std::move(name)}));
    links.push_back(common::Json::array({slot.triple_id, file_id}));
  }
  if (!entities.empty()) {
    if (auto r = graph_detail::ensure_profile_entity(conn); !r) return common::Err(query_error(r.error()));
    // A row without a rowid takes the largest one plus one, as a single
    // file's entity does.
    if (auto r = conn.execute_cached(
            "INSERT OR IGNORE INTO entities (entity_id, entity_type, display_name) "
            "SELECT value->>0, 'Data_Source', value->>1 FROM json_each(?)",
            common::dump_compact(entities));
        !r)
      return common::Err(query_error(r.error()));
    if (auto r = conn.execute_cached(
            "INSERT OR IGNORE INTO knowledge_graph (triple_id, subject_id, predicate, object_id, confidence_score) "
            "SELECT value->>0, ?, 'ATTENDED', value->>1, 1.0 FROM json_each(?)",
            std::string(kProfileEntityId), common::dump_compact(links));
        !r)
      return common::Err(query_error(r.error()));
  }
  for (const std::string& path : one_by_one) TRY(ensure_file_attended_triple(db_path, path));
  return {};
}

}  // namespace

HeldFileLinks::HeldFileLinks() : outer_(held_links) { held_links = this; }
HeldFileLinks::~HeldFileLinks() { held_links = outer_; }

void HeldFileLinks::end_file(bool kept) {
  if (kept) kept_.insert(kept_.end(), std::make_move_iterator(current_.begin()), std::make_move_iterator(current_.end()));
  current_.clear();
}

DbResult<void> HeldFileLinks::write(const std::string& db_path) {
  current_.clear();  // noted after the last end_file: not known to be kept
  std::vector<std::string> files = std::move(kept_);
  kept_.clear();
  // Written from here, not noted again.
  HeldFileLinks* self = held_links;
  held_links = outer_;
  auto written = files.empty() ? DbResult<void>{} : ensure_file_attended_triples(db_path, files);
  held_links = self;
  return written;
}

DbResult<void> ensure_file_attended_triple(const std::string& db_path, std::string_view file_path) {
  if (held_links) {
    held_links->current_.emplace_back(file_path);
    return {};
  }
  TRY_ASSIGN(Connection conn, connect(db_path));
  return ensure_file_attended_triple(conn, file_path);
}

DbResult<void> ensure_file_attended_triple(Connection& conn, std::string_view file_path) {
  if (held_links) {
    held_links->current_.emplace_back(file_path);
    return {};
  }
  const std::string file_id = "file:" + canonical_file_path(file_path);
  const graph_detail::TripleSlot slot = attended_slot(conn, file_id);
  if (slot.exists) return {};

  if (auto r = graph_detail::ensure_profile_entity(conn); !r) return common::Err(query_error(r.error()));
  if (auto r = conn.execute_cached(
          "INSERT OR IGNORE INTO entities (entity_id, rowid, entity_type, display_name) VALUES (?, "
          "(SELECT COALESCE(MAX(rowid), 0) + 1 FROM entities), 'Data_Source', ?)",
          file_id, file_display_name(file_path));
      !r)
    return common::Err(query_error(r.error()));
  if (auto r = conn.execute_cached(
          "INSERT OR IGNORE INTO knowledge_graph (triple_id, subject_id, predicate, object_id, "
          "confidence_score) VALUES (?, ?, 'ATTENDED', ?, 1.0)",
          slot.triple_id, kProfileEntityId, file_id);
      !r)
    return common::Err(query_error(r.error()));
  return {};
}

DbResult<void> ensure_file_attended_triples(const std::string& db_path, const std::vector<std::string>& file_paths) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  return link_files(conn, db_path, file_paths);
}

DbResult<std::size_t> backfill_attended_triples(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  // Each file with whether its link stands at its own id: a file whose path
  // is stored in its canonical form and whose link is there has nothing to
  // write, and on every start but the first that is every file.
  std::vector<std::string> files;
  std::size_t linked = 0;
  {
    auto stmt = conn.prepare(
        "SELECT s.source_file, EXISTS (SELECT 1 FROM knowledge_graph AS k WHERE k.triple_id = ?1 || "
        "replace(replace(replace(replace('file:' || s.source_file, ' ', '_'), '/', '_'), ':', '_'), '\\', '_') "
        "AND k.subject_id = ?2 AND k.predicate = 'ATTENDED' AND k.object_id = 'file:' || s.source_file) "
        "FROM (SELECT DISTINCT source_file FROM embeddings WHERE source_file IS NOT NULL AND source_file != '') AS s");
    if (!stmt) return common::Err(query_error(stmt.error()));
    if (auto bound = stmt->bind(1, std::string(kProfileEntityId) + "_attended_"); !bound)
      return common::Err(query_error(bound.error()));
    if (auto bound = stmt->bind(2, std::string(kProfileEntityId)); !bound) return common::Err(query_error(bound.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return common::Err(query_error(row.error()));
      if (!*row) break;
      auto path = stmt->text(0);
      if (!path) continue;
      if (stmt->int64(1).value_or(0) != 0 && canonical_file_path(*path) == *path)
        ++linked;
      else
        files.push_back(std::move(path).value());
    }
  }
  // The rest a batch at a time on this connection: a lease and a lookup per
  // file held a large vault's start back by most of a second. A batch that
  // fails is done again file by file, to count what could be ensured.
  constexpr std::size_t kBatch = 2000;
  std::size_t ensured = linked;
  for (std::size_t begin = 0; begin < files.size(); begin += kBatch) {
    const std::vector<std::string> batch(files.begin() + static_cast<std::ptrdiff_t>(begin),
                                         files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), begin + kBatch)));
    if (link_files(conn, db_path, batch)) {
      ensured += batch.size();
      continue;
    }
    for (const auto& file : batch)
      if (ensure_file_attended_triple(db_path, file)) ++ensured;
  }
  if (ensured > 0)
    common::log_info("Graph backfill: ensured ATTENDED links for {} indexed files", ensured);
  return ensured;
}

DbResult<void> rebuild_task_outcome_graph(const std::string& db_path) {
  struct Task {
    std::string id, title;
    bool occurrence = false;
  };
  struct Outcome {
    std::string id;
    std::optional<std::string> task_id;
    std::string title;
  };
  std::vector<Task> tasks;
  std::vector<Outcome> outcomes;
  {
    TRY_ASSIGN(Connection conn, connect(db_path));
    auto task_stmt = conn.prepare("SELECT id, title, recurrence_parent_id IS NOT NULL FROM tasks ORDER BY id");
    if (!task_stmt) return common::Err(query_error(task_stmt.error()));
    for (;;) {
      auto row = task_stmt->step();
      if (!row) return common::Err(query_error(row.error()));
      if (!*row) break;
      auto id = task_stmt->text(0);
      auto title = task_stmt->text(1);
      if (!id) return common::Err(query_error(id.error()));
      if (!title) return common::Err(query_error(title.error()));
      auto occurrence = task_stmt->int64(2);
      tasks.push_back({std::move(id).value(), std::move(title).value(), occurrence && *occurrence != 0});
    }
    auto outcome_stmt = conn.prepare("SELECT id, task_id, title FROM outcomes ORDER BY id");
    if (!outcome_stmt) return common::Err(query_error(outcome_stmt.error()));
    for (;;) {
      auto row = outcome_stmt->step();
      if (!row) return common::Err(query_error(row.error()));
      if (!*row) break;
      auto id = outcome_stmt->text(0);
      auto task_id = outcome_stmt->text_opt(1);
      auto title = outcome_stmt->text(2);
      if (!id) return common::Err(query_error(id.error()));
      if (!task_id) return common::Err(query_error(task_id.error()));
      if (!title) return common::Err(query_error(title.error()));
      outcomes.push_back({std::move(id).value(), std::move(task_id).value(), std::move(title).value()});
    }
  }
  std::set<std::string> task_ids;
  for (const auto& task : tasks) task_ids.insert(task.id);

  // A recurring series is one item, its template, as when it was made: the
  // occurrences never had entities of their own (an outcome of one still
  // links to it below).
  for (const auto& task : tasks)
    if (!task.occurrence) TRY(upsert_entity(db_path, task.id, "Task", task.title, std::nullopt));
  for (const auto& outcome : outcomes) {
    TRY(upsert_entity(db_path, outcome.id, "Outcome", outcome.title, std::nullopt));
    if (outcome.task_id && task_ids.count(*outcome.task_id))
      TRY(add_relationship(db_path, outcome.id, "OUTCOME_OF", *outcome.task_id, 1.0));
  }
  return {};
}

}  // namespace db
