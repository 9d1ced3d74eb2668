/*
 * Compares what the database holds with what lies under the enabled watch roots and reports the
 * result as JSON. get_index_status first gathers totals, indexed paths, skip records and the sets
 * of capped and stub files, then walks the roots and hands the files found to classify, which
 * fills a Tally; the report is built from both at the end. Indexed paths and paths on disk are
 * compared in canonical form, so a path added to either side has to be canonical too. Ordered sets
 * and maps list a path once and keep the samples sorted.
 */
#include "ingestion/index_status.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "common/log_once.hpp"
#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/crypto.hpp"
#include "db/vault_files.hpp"
#include "db/watch_roots.hpp"
#include "ingestion/chunking.hpp"
#include "ingestion/okf_sync.hpp"
#include "ingestion/vault_walk.hpp"
#include "ingestion/watcher/ingest_file.hpp"

namespace ingestion {
namespace {

namespace fs = std::filesystem;

// Limits the pending and skipped samples only; the counts beside them stay complete.
constexpr std::size_t kSampleSize = 20;

// The time and size recorded with a skip. classify compares them with the file on disk, so a
// skipped file that has changed since is pending again.
struct SkipRecord {
  std::optional<std::string> last_modified;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> skip_reason;
};

// Runs a query that yields a single integer. No row counts as 0, whereas a failed prepare, step or
// read is passed on as an error.
db::DbResult<std::int64_t> count(db::Connection& conn, const char* sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return common::Err(query_error(stmt.error()));
  auto row = stmt->step();
  if (!row) return common::Err(query_error(row.error()));
  if (!*row) return std::int64_t{0};
  auto n = stmt->int64(0);
  if (!n) return common::Err(query_error(n.error()));
  return *n;
}

// Two stored spellings of one path become one member here, so this set can be smaller than the
// "indexed_files" figure, which SQL counts on the stored text.
db::DbResult<std::set<std::string>> indexed_set(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT DISTINCT source_file FROM embeddings WHERE source_file IS NOT NULL");
  if (!stmt) return common::Err(query_error(stmt.error()));
  std::set<std::string> indexed;
  while (stmt->step().value_or(false))
    if (auto value = stmt->text(0)) indexed.insert(db::canonical_file_path(*value));
  return indexed;
}

db::DbResult<std::map<std::string, SkipRecord>> skip_records(db::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT file_path, last_modified, file_size, skip_reason FROM file_cache WHERE index_status = 'skipped'");
  if (!stmt) return common::Err(query_error(stmt.error()));
  std::map<std::string, SkipRecord> records;
  while (stmt->step().value_or(false)) {
    auto path = stmt->text(0);
    auto time = stmt->text_opt(1);
    auto size = stmt->int64_opt(2);
    auto reason = stmt->text_opt(3);
    if (!path || !time || !size || !reason) continue;
    // Keyed by the path as stored, which classify looks up by canonical path. emplace keeps the
    // first record if a path comes twice.
    records.emplace(std::move(*path), SkipRecord{std::move(*time), *size, std::move(*reason)});
  }
  return records;
}

// Concept file: a ".md" file whose whole content is UTF-8 text opening with
// front matter.
bool is_concept_file(const fs::path& path, const std::string& text) {
  // The cheap name test runs first, so only ".md" names, "NOTES.MD" included, go on to the front
  // matter check.
  return common::to_lower(text).ends_with(".md") && okf_sync::is_front_matter_file(path);
}

// The stubs are found through the full-text index, then told apart from a
// note that quotes their words by their whole shape.
constexpr const char* kStubPrefix = "Document: ";
// Has to equal the stored sentence byte for byte, with its leading newline and trailing space,
// because the note is taken to start right behind it.
constexpr const char* kStubMiddle =
    "\nThis file was indexed but automated text extraction returned little or no content. ";
// The beginnings that tell one kind of stub from another. The search phrases in get_index_status
// quote words of the same notes, so a change of wording concerns both places.
constexpr const char* kUnreadableNote = "Its text could not be read: ";
constexpr const char* kOversizeNote = "The file is ";

// "count" is the full number while "sample" stops at kLeftOutSample, so a count above the sample's
// length shows that the list was cut.
struct LeftOutList {
  std::set<std::string> paths;
  common::Json to_json() const {
    common::Json sample = common::Json::array();
    for (const auto& path : paths) {  // a std::set: already sorted
      if (sample.size() == kLeftOutSample) break;
      sample.push_back(path);
    }
    return common::Json{{"count", paths.size()}, {"sample", std::move(sample)}};
  }
};

// What the walk over the roots adds up. files_on_disk is the sum of concept_files and
// regular_files and includes files already indexed; the counters grow with each file visited, the
// sets and the map only with a new path.
struct Tally {
  std::int64_t files_on_disk = 0, concept_files = 0, regular_files = 0;
  std::set<std::string> pending;
  std::map<std::string, common::Json> skipped;
  LeftOutList ignored_folders, symlinks, names_not_utf8;
};

// The stub's note: what follows its fixed sentence, when the text is one.
std::optional<std::string_view> stub_note(std::string_view text) {
  // The prefix must stand at the very start, so a note that quotes a stub further down is not
  // taken for one.
  if (!text.starts_with(kStubPrefix)) return std::nullopt;
  const std::size_t middle = text.find(kStubMiddle);
  if (middle == std::string_view::npos) return std::nullopt;
  // For "Document: a.pdf", the fixed sentence and "Its text could not be read: x", this gives "Its
  // text could not be read: x". The view points into `text` and is valid only as long as that is.
  return text.substr(middle + std::string_view(kStubMiddle).size());
}

// Source files of the stubs whose note begins with `note`, found by `phrase`.
db::DbResult<std::set<std::string>> stub_files(db::Connection& conn, const char* phrase, std::string_view note) {
  auto stmt = conn.prepare(
      "SELECT e.source_file, e.content FROM embeddings_fts JOIN embeddings e ON e.rowid = embeddings_fts.rowid "
      "WHERE embeddings_fts MATCH ? AND e.source_file IS NOT NULL");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto bound = stmt->bind(1, phrase); !bound) return common::Err(query_error(bound.error()));
  std::set<std::string> files;
  while (stmt->step().value_or(false)) {
    auto file = stmt->text(0);
    auto text = stmt->text(1);
    if (!file || !text) continue;
    auto found = stub_note(*text);
    // The phrase match only narrows the candidates; the shape of the text and the start of its
    // note decide.
    if (found && found->starts_with(note)) files.insert(db::canonical_file_path(*file));
  }
  return files;
}

// Files whose chunks reached the cap: their text went on past what is kept.
db::DbResult<std::set<std::string>> capped_files(db::Connection& conn) {
  // The comparison includes the cap itself, so a file with exactly kMaxChunksPerFile rows is
  // listed.
  auto stmt = conn.prepare(
      "SELECT source_file FROM embeddings WHERE source_file IS NOT NULL GROUP BY source_file HAVING COUNT(*) >= ?");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto bound = stmt->bind(1, static_cast<std::int64_t>(kMaxChunksPerFile)); !bound)
    return common::Err(query_error(bound.error()));
  std::set<std::string> files;
  while (stmt->step().value_or(false))
    if (auto file = stmt->text(0)) files.insert(db::canonical_file_path(*file));
  return files;
}

// Puts one file into at most one of three groups: name not UTF-8, pending or skipped. Order
// matters: files that are ignored, unsupported, unstorable or the profile leave before the
// counters, so files_on_disk covers only what could be indexed, and an indexed file leaves right
// after being counted.
void classify(const fs::path& path, const std::set<std::string>& indexed,
              const std::map<std::string, SkipRecord>& records, Tally& tally) {
  // Invalid bytes are replaced in this copy, so it serves for display and lookups, while the UTF-8
  // test below has to look at the native bytes.
  const std::string text = common::utf8_lossy(path.native());
  if (db::path_is_ignored(path.native()) || !db::is_supported_vault_file(text)) return;
  // Such a name cannot be stored, so the file is not waiting: it is left out.
  if (!common::is_valid_utf8(path.native())) {
    tally.names_not_utf8.paths.insert(text);
    return;
  }
  // The profile file is read into the profile, never indexed: it is not
  // waiting for anything.
  if (is_recorded_profile_file(path.native())) return;
  if (is_concept_file(path, text))
    ++tally.concept_files;
  else
    ++tally.regular_files;
  ++tally.files_on_disk;
  const std::string canonical = db::canonical_file_path(text);
  // One stored chunk settles the file; time and size are compared only for files without any.
  if (indexed.count(canonical)) return;
  const auto [mtime, size] = db::file_mtime_and_size(path.native());
  auto record = records.find(canonical);
  // A skip holds only for the file as it was recorded: with 1200 bytes on record and 1300 on disk
  // the file is pending again. A negative size is ruled out before the cast, which would turn -1
  // into a huge unsigned number.
  const bool applies = record != records.end() && record->second.last_modified == mtime &&
                       record->second.file_size && *record->second.file_size >= 0 &&
                       static_cast<std::uint64_t>(*record->second.file_size) == size;
  if (!applies) {
    tally.pending.insert(canonical);
    return;
  }
  // An earlier root may have led to the same file; its entry stands and is not built again.
  if (tally.skipped.count(canonical)) return;
  const std::string name = path.filename().native();
  common::Json entry = common::Json::object();
  entry["path"] = canonical;
  entry["filename"] = common::is_valid_utf8(name) ? name : text;
  entry["reason"] = record->second.skip_reason.value_or("No extractable content");
  tally.skipped.emplace(canonical, std::move(entry));
}

}  // namespace

// True for the unreadable kind only: a stub with the size note, or any text of another shape,
// gives false.
bool is_unreadable_stub(std::string_view chunk_text) {
  auto note = stub_note(chunk_text);
  return note && note->starts_with(kUnreadableNote);
}

// Each reason logs under its own key, the first argument, so a line about symbolic links does not
// use up the one about ignored folders.
void note_left_out(LeftOut why, const fs::path& path) {
  const std::string shown = common::utf8_lossy(path.native());
  switch (why) {
    case LeftOut::IgnoredFolder:
      common::log_info_once_per("left out: ignored folder",
                                "Not indexing folders named for build output, dependencies or version control "
                                "(vendor, build, target, node_modules, .git and the like), first {}; "
                                "get_index_status lists them",
                                shown);
      break;
    case LeftOut::Symlink:
      common::log_info_once_per("left out: symlink",
                                "Not following symbolic links in the vault, first {}; get_index_status lists them",
                                shown);
      break;
    case LeftOut::NameNotUtf8:
      common::log_info_once_per("left out: name not UTF-8",
                                "Not indexing files whose names are not valid UTF-8, first {}; "
                                "get_index_status lists them",
                                shown);
      break;
    case LeftOut::Unreadable:
      common::log_info_once_per("left out: unreadable",
                                "Indexing only the name of files whose text could not be read, first {}; "
                                "get_index_status lists them",
                                shown);
      break;
  }
}

// Any failed query returns its error at once, so a caller gets a complete report or none.
db::DbResult<common::Json> get_index_status(const std::string& db_path) {
  TRY_ASSIGN(db::Connection conn, db::connect(db_path));
  TRY_ASSIGN(std::int64_t indexed_files,
             count(conn, "SELECT COUNT(DISTINCT source_file) FROM embeddings WHERE source_file IS NOT NULL"));
  TRY_ASSIGN(std::int64_t total_chunks, count(conn, "SELECT COUNT(*) FROM embeddings"));
  TRY_ASSIGN(std::int64_t entities, count(conn, "SELECT COUNT(*) FROM entities"));
  TRY_ASSIGN(std::int64_t graph_triples, count(conn, "SELECT COUNT(*) FROM knowledge_graph"));
  TRY_ASSIGN(auto indexed, indexed_set(conn));
  TRY_ASSIGN(auto records, skip_records(conn));
  TRY_ASSIGN(auto capped, capped_files(conn));
  // The inner quotes belong to the full-text query syntax: they ask for the words as one phrase,
  // in this order.
  TRY_ASSIGN(auto unreadable, stub_files(conn, "\"its text could not be read\"", kUnreadableNote));
  TRY_ASSIGN(auto oversize, stub_files(conn, "\"byte size limit for full text indexing\"", kOversizeNote));
  TRY_ASSIGN(auto roots, db::list_watch_roots(db_path));

  std::vector<std::string> enabled_roots;
  for (const auto& root : roots) {
    const auto& enabled = root["enabled"];
    // Only an explicit false turns a root off; a value that is not a boolean leaves it on.
    if (enabled.is_boolean() && !enabled.get<bool>()) continue;
    if (root["root_id"].is_string()) enabled_roots.push_back(root["root_id"].get<std::string>());
  }

  Tally tally;
  bool bundle_detected = false;
  for (const auto& root : enabled_roots) {
    std::error_code ec;
    // A root that is no directory at the moment adds nothing to the tally but still appears in
    // "watch_roots". With `ec` passed, a failed lookup does not throw.
    if (!fs::is_directory(root, ec)) continue;
    if (okf_sync::is_okf_bundle(root)) bundle_detected = true;
    walk_vault_files(
        root,
        [&](const fs::path& file) {
          classify(file, indexed, records, tally);
          return true;
        },
        {},
        [&](const fs::path& entry, PassedOver why) {
          // Whatever is not an ignored folder is filed under symlinks, so a further PassedOver
          // reason would need a list of its own.
          const std::string text = db::canonical_file_path(common::utf8_lossy(entry.native()));
          (why == PassedOver::IgnoredFolder ? tally.ignored_folders : tally.symlinks).paths.insert(text);
        });
  }

  common::Json report = common::Json::object();
  common::Json listed = common::Json::array();
  for (const auto& root : enabled_roots) listed.push_back(db::canonical_file_path(root));
  report["watch_roots"] = std::move(listed);
  report["indexed_files"] = indexed_files;
  report["total_chunks"] = total_chunks;
  report["entities"] = entities;
  report["graph_triples"] = graph_triples;
  report["vault_files_on_disk"] = tally.files_on_disk;
  report["pending_count"] = tally.pending.size();
  common::Json pending_sample = common::Json::array();
  for (const auto& path : tally.pending) {  // a std::set: already in byte order
    if (pending_sample.size() == kSampleSize) break;
    pending_sample.push_back(path);
  }
  report["files_pending_index_sample"] = std::move(pending_sample);
  // With 20 pending files the sample is complete and this is false; with 21 it shows 20 and this
  // is true.
  report["truncated"] = tally.pending.size() > kSampleSize;
  report["skipped_count"] = tally.skipped.size();
  common::Json skipped_sample = common::Json::array();
  for (const auto& [path, entry] : tally.skipped) {  // keyed by `path`: already sorted
    if (skipped_sample.size() == kSampleSize) break;
    skipped_sample.push_back(entry);
  }
  report["files_skipped_index_sample"] = std::move(skipped_sample);
  report["skipped_truncated"] = tally.skipped.size() > kSampleSize;
  common::Json left_out = common::Json::object();
  left_out["cut_at_chunk_cap"] = LeftOutList{std::move(capped)}.to_json();
  left_out["over_size_limit"] = LeftOutList{std::move(oversize)}.to_json();
  // Copied, unlike the two sets above, because its size is still needed for "problem_count" and
  // "status".
  left_out["unreadable"] = LeftOutList{unreadable}.to_json();
  left_out["ignored_folders"] = tally.ignored_folders.to_json();
  left_out["symlinks_not_followed"] = tally.symlinks.to_json();
  left_out["names_not_utf8"] = tally.names_not_utf8.to_json();
  report["left_out"] = std::move(left_out);
  report["problem_count"] = unreadable.size();
  // Pending files take precedence: 3 pending and 2 unreadable give "pending_index" with a problem
  // count of 2, and once nothing is pending the same 2 give "incomplete". Skipped, capped or
  // oversize files alone leave the status "healthy".
  report["status"] = !tally.pending.empty() ? "pending_index" : unreadable.empty() ? "healthy" : "incomplete";
  // These three fields are absent when no concept file was counted and no root is a bundle, so a
  // reader of the report must not rely on them.
  if (tally.concept_files > 0 || bundle_detected) {
    report["okf_bundle_detected"] = bundle_detected;
    report["okf_concept_files"] = tally.concept_files;
    report["regular_files"] = tally.regular_files;
  }
  return report;
}

}  // namespace ingestion
