/*
 * Keeps a version of a task in a file of its own beside the mirror file, and packs that and the
 * mirror refresh into the callbacks task sync receives. The name starts from the mirror file's
 * stem and the device id; the seconds and then a counter are added until a name is free. A name
 * found taken, before the write or after a failed one, leads to the next name.
 */
#include "ingestion/writers/task_conflict_file.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_format.hpp"
#include "ingestion/writers/task_mirror_files.hpp"
#include "ingestion/writers/vault_write.hpp"

namespace ingestion {
namespace fs = std::filesystem;
using common::Json;

namespace {

std::string text_or(const Json& task, const char* key, const char* fallback) {
  if (task.is_object()) {
    auto it = task.find(key);
    if (it != task.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// How many further names ("-2", "-3", ...) are tried after the seconds name.
constexpr int kMaxExtraNames = 1000;

}  // namespace

common::Result<std::string, std::string> write_task_conflict_file(const std::string& vault_root, const Json& task,
                                                                  const std::string& device_id) {
  const fs::path dir = fs::path(vault_root) / "tasks";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return common::Err("failed to create tasks directory: " + ec.message());
  std::string stem = task_vault_filename(text_or(task, "title", "Untitled Task"), text_or(task, "id", "unknown"));
  stem.resize(stem.size() - 3);  // ".md"
  // The ".conflict" part is also what the folder scans look for to pass these copies over.
  // "pay_rent-1a2b3c4d.md" and a device id starting "laptop-0123" give
  // "pay_rent-1a2b3c4d.conflict-laptop-012".
  const std::string base = stem + ".conflict-" + device_id.substr(0, 10);
  const std::int64_t seconds = std::max<std::int64_t>(0, common::unix_seconds(common::now()));
  const std::string text = render_task_markdown(task);
  // Attempt 0 is the bare name, 1 adds the seconds, and 2 to 1001 add the counter, which makes the
  // 1000 extra names.
  for (int attempt = 0; attempt <= kMaxExtraNames + 1; ++attempt) {
    std::string name = base;
    if (attempt >= 1) name += "." + std::to_string(seconds);
    if (attempt >= 2) name += "-" + std::to_string(attempt);
    name += ".md";
    const fs::path path = dir / name;
    if (!target_inside_vault(vault_root, path))
      return common::Err(std::string("failed to write task conflict file: ") + kOutsideVaultRefusal);
    // The link itself is looked at, not its target, so a dangling link also counts as a taken
    // name.
    if (fs::exists(fs::symlink_status(path, ec))) continue;
    auto written = write_new_file(path, text);
    if (written) return common::utf8_lossy(path.string());
    if (fs::exists(fs::symlink_status(path, ec))) continue;  // taken meanwhile
    return common::Err("failed to write task conflict file: " + written.error());
  }
  return common::Err(std::string("failed to write task conflict file: no free name"));
}

db::TaskSyncVault task_sync_vault(const std::string& vault_root) {
  db::TaskSyncVault vault;
  // Both hooks hold their own copy of the root, so they stay usable after this call's argument is
  // gone.
  vault.write_conflict_file = [vault_root](const Json& task, const std::string& device_id) {
    return write_task_conflict_file(vault_root, task, device_id);
  };
  // Returns nothing to the merge: a failed refresh is logged and the applied task stands.
  vault.task_applied = [vault_root](const Json& task) {
    if (!common::is_valid_utf8(vault_root)) return;
    auto refreshed = create_task_vault_file(vault_root, task);
    if (!refreshed)
      common::log_error("task-sync: applied {} but failed to refresh its vault file: {}",
                        text_or(task, "title", "Untitled Task"), refreshed.error());
  };
  return vault;
}

}  // namespace ingestion
