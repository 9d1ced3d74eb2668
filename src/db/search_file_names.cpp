#include "db/search_file_names.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>

#include "common/text.hpp"
#include "db/search_kept_at_key.hpp"

namespace db {
namespace {

constexpr const char* kAllFilesSql =
    "SELECT source_file, MIN(rowid) FROM main.embeddings WHERE source_file IS NOT NULL GROUP BY source_file";
constexpr const char* kFileOfRowSql = "SELECT source_file FROM main.embeddings WHERE rowid = ?";
constexpr const char* kFirstOfFileSql = "SELECT MIN(rowid) FROM main.embeddings WHERE source_file = ?";
// Past this many changed rows reading every file again costs less.
constexpr std::size_t kMaxFollowedRows = 4096;

struct File {
  std::string source_file;
  std::string lowered;  // ASCII lower-cased, as LOWER gives it
  std::int64_t rowid;
};

// By path (BINARY: bytes), as GROUP BY and ORDER BY source_file give them.
using Files = std::vector<File>;

SqlResult<std::optional<Files>> load_files(Connection& conn) {
  TRY_ASSIGN(Statement stmt, conn.prepare(kAllFilesSql));
  Files files;
  while (true) {
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    // A path that is not text is not kept.
    std::optional<std::string> path = stmt.text_if_text(0);
    if (!path) return std::optional<Files>();
    TRY_ASSIGN(std::int64_t first, stmt.int64(1));
    std::string lowered = common::ascii_lower(*path);
    files.push_back(File{std::move(*path), std::move(lowered), first});
  }
  return std::optional<Files>(std::move(files));
}

// The files of the changed rows (before and after) looked up again; none
// when a path is not text.
SqlResult<std::optional<Files>> follow_files(Connection& conn, const Files& old,
                                             const std::vector<std::int64_t>& touched) {
  std::unordered_map<std::int64_t, std::size_t> by_first;
  for (std::size_t i = 0; i < old.size(); ++i) by_first.emplace(old[i].rowid, i);
  std::vector<std::string> affected;
  TRY_ASSIGN(Statement file_of, conn.prepare_cached(kFileOfRowSql));
  for (std::int64_t id : touched) {
    // A file whose first chunk changed may now start later, or be gone.
    if (auto found = by_first.find(id); found != by_first.end()) affected.push_back(old[found->second].source_file);
    TRY(file_of.reset());
    TRY(file_of.bind(1, id));
    TRY_ASSIGN(bool row, file_of.step());
    if (!row || file_of.column_type(0) == SQLITE_NULL) continue;
    std::optional<std::string> path = file_of.text_if_text(0);
    if (!path) return std::optional<Files>();
    affected.push_back(std::move(*path));
  }
  std::sort(affected.begin(), affected.end());
  affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
  Files fresh;
  TRY_ASSIGN(Statement first_of, conn.prepare_cached(kFirstOfFileSql));
  for (const std::string& path : affected) {
    TRY(first_of.reset());
    TRY(first_of.bind(1, path));
    TRY_ASSIGN(bool row, first_of.step());
    if (!row || first_of.column_type(0) == SQLITE_NULL) continue;  // no chunk left
    TRY_ASSIGN(std::int64_t first, first_of.int64(0));
    fresh.push_back(File{path, common::ascii_lower(path), first});
  }
  Files next;
  next.reserve(old.size() + fresh.size());
  auto add = fresh.begin();
  for (const File& file : old) {
    for (; add != fresh.end() && add->source_file < file.source_file; ++add) next.push_back(*add);
    if (std::binary_search(affected.begin(), affected.end(), file.source_file)) continue;
    next.push_back(file);
  }
  next.insert(next.end(), add, fresh.end());
  return std::optional<Files>(std::move(next));
}

KeptAtKey<Files>& kept_files() {
  static auto* kept = new KeptAtKey<Files>(  // never destroyed: the catch-up worker uses it until exit
      "file names", load_files, follow_files, [](const Files&) { return kMaxFollowedRows; });
  return *kept;
}

// Whether LIKE '%word%' on a lower-cased path is a find of the word's bytes:
// so for ASCII without LIKE's wildcards (an ASCII byte is always a whole
// character, and only ASCII letters fold).
bool plain_ascii(std::string_view word) {
  for (char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || c == '%' || c == '_') return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<FirstChunkOfFile>> files_whose_path_holds(Connection& conn,
                                                                     const EmbeddingsChangeKey& key,
                                                                     const std::string& db_path,
                                                                     std::string_view word) {
  if (!plain_ascii(word)) return std::nullopt;
  const std::shared_ptr<const Files> files = kept_files().at(conn, key, db_path);
  if (!files) return std::nullopt;
  const std::string needle = common::ascii_lower(word);
  std::vector<FirstChunkOfFile> out;
  for (const File& file : *files)
    if (file.lowered.find(needle) != std::string::npos) out.push_back(FirstChunkOfFile{file.source_file, file.rowid});
  return out;
}

void clear_file_names() { kept_files().clear(); }

}  // namespace db
