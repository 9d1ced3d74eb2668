/*
 * Puts the rendered facts text into a folder on disk and reads it back for an import. An export
 * first refuses a folder inside a watched root, then compares the digest of the file on disk with
 * the one in the sidecar to notice edits, and only then renders and writes. The sidecar describes
 * the last text written, so the two files belong together and the sidecar is written second.
 * Expected failures come back as DbError values with text for the user, and the filesystem queries
 * use their error_code forms.
 */
#include "db/facts_mirror/file.hpp"

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "common/text.hpp"
#include "db/facts_mirror/format.hpp"
#include "db/watch_roots.hpp"

namespace db::facts_mirror {
namespace {

namespace fs = std::filesystem;
using common::Json;

std::optional<std::string> read_bytes(const fs::path& path) {
  // Binary mode keeps line ends as they are on disk, so a digest of the bytes read equals the
  // digest of the bytes written.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // For an empty file the insertion sets the fail state on buffer, not on in, so the result is an
  // empty string and not "none".
  if (in.bad()) return std::nullopt;
  return buffer.str();
}

// Writes the whole text to `path`; gives the error text on failure.
std::optional<std::string> write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::error_code(errno, std::generic_category()).message();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Pushes buffered bytes out now, so that a late failure such as a full disk shows in the stream
  // state tested next. The destructor would drop it without a word.
  out.flush();
  if (!out) return std::error_code(errno, std::generic_category()).message();
  return std::nullopt;
}

std::size_t count_blocks(const std::string& text) {
  std::size_t n = 0;
  // Moving on by 7, the length of the marker, starts the next search behind the match just
  // counted.
  for (std::size_t pos = text.find("```yaml"); pos != std::string::npos; pos = text.find("```yaml", pos + 7)) ++n;
  return n;
}

// The path with every link of its existing part resolved, made absolute;
// none when it cannot be resolved.
std::optional<std::string> resolved(const fs::path& path) {
  std::error_code ec;
  // The weak form accepts a path whose last parts don't exist yet, so a folder can be checked
  // before the first export creates it.
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec || out.empty()) return std::nullopt;
  return common::utf8_lossy(out.string());
}

}  // namespace

// The texts are compared first, then the resolved paths: a watched folder
// reached through a link (or a base folder that is one) can still hold the
// private folder, and its file would then be indexed and searchable.
DbResult<void> ensure_outside_vault(const fs::path& folder, const std::vector<std::string>& watched) {
  const std::string text = common::utf8_lossy(folder.string());
  const std::optional<std::string> real_folder = resolved(folder);
  for (const std::string& root : watched) {
    if (root.empty()) continue;
    bool inside = root_contains(root, text);
    if (!inside && real_folder)
      if (const auto real_root = resolved(fs::path(root))) inside = root_contains(*real_root, *real_folder);
    if (inside)
      return common::Err(DbError::query(fmt::format(
          "The facts file can't be created because its folder is inside your watched vault ({}): agents could read "
          "it through search. Move that watched folder, or remove it from the vault list.",
          root)));
  }
  return {};
}

DbResult<std::string> read_file(const fs::path& folder) {
  std::error_code size_ec;
  const std::uintmax_t size = fs::file_size(folder / kFactsFileName, size_ec);
  // A failed size query is no error here: for a missing file the code goes on to the "no facts.md
  // yet" answer below.
  if (!size_ec && size > kMaxFactsFileBytes)
    return common::Err(DbError::query(fmt::format(
        "facts.md is {} bytes, more than the {} bytes it may have to be imported. Export it again.", size,
        kMaxFactsFileBytes)));
  auto bytes = read_bytes(folder / kFactsFileName);
  std::error_code ec;
  // Opening a directory as a stream can succeed on some platforms, hence the separate test. A
  // missing file, a directory and text that isn't UTF-8 all get the same message.
  if (!bytes || fs::is_directory(folder / kFactsFileName, ec) || !common::is_valid_utf8(*bytes))
    return common::Err(DbError::query("There is no facts.md yet \u2014 export it first."));
  return std::move(*bytes);
}

DbResult<void> write_file(const fs::path& folder, const std::string& text) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return common::Err(DbError::query("couldn't create the facts folder: " + ec.message()));
  const fs::path target = folder / kFactsFileName;
  // The temporary file sits in the same folder as the target, so the rename stays within one file
  // system.
  const fs::path temporary = folder / (std::string(kFactsFileName) + ".tmp");
  if (fs::is_directory(target, ec))
    return common::Err(DbError::query("couldn't write facts.md: " +
                                      std::make_error_code(std::errc::is_a_directory).message()));
  if (auto failure = write_bytes(temporary, text)) {
    fs::remove(temporary, ec);
    return common::Err(DbError::query("couldn't write facts.md: " + *failure));
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    // A second error code keeps the rename's error in ec for the message below.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return common::Err(DbError::query("couldn't write facts.md: " + ec.message()));
  }
  // Comes after the rename, so a failed rename leaves the old file with its old sidecar. If this
  // write fails, the new file no longer agrees with the sidecar and the next unforced export
  // answers "needs_import".
  if (auto failure = write_bytes(folder / kSidecarName, digest_of(text)))
    return common::Err(DbError::query("couldn't record the export: " + *failure));
  return {};
}

DbResult<Json> export_facts(const std::string& db_path, const fs::path& folder, const std::vector<std::string>& watched,
                            bool force) {
  TRY(ensure_outside_vault(folder, watched));
  const fs::path file = folder / kFactsFileName;
  const std::string path_text = common::utf8_lossy(file.string());
  std::error_code ec;
  if (!force && fs::is_regular_file(file, ec)) {
    std::string text = read_bytes(file).value_or("");
    if (!common::is_valid_utf8(text)) text.clear();
    const auto sidecar = read_bytes(folder / kSidecarName);
    // A missing sidecar counts as an edit, since nothing shows that the file is as exported.
    // Trimming lets a sidecar with a line break at its end still match.
    if (!sidecar || std::string(common::trim(*sidecar)) != digest_of(text)) {
      // This is a successful result and not an error, so a caller has to look at "status" to learn
      // whether anything was written.
      Json out = Json::object();
      out["status"] = "needs_import";
      out["path"] = path_text;
      out["message"] = "facts.md has edits that haven't been imported. Import them, or discard them and export again.";
      return out;
    }
  }
  TRY_ASSIGN(std::string text, render(db_path));
  TRY(write_file(folder, text));
  Json out = Json::object();
  out["status"] = "written";
  out["path"] = path_text;
  out["facts"] = count_blocks(text);
  return out;
}

}  // namespace db::facts_mirror
