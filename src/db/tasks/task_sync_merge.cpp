#include "db/tasks/task_sync_merge.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/log.hpp"
#include "common/strict_json.hpp"
#include "db/sync_task_authors.hpp"
#include "db/tasks/task_rows.hpp"
#include "db/tasks/task_sync_store.hpp"
#include "db/tasks/task_versions.hpp"

namespace db {

using common::Json;

namespace {

std::optional<std::string> text(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

std::string title_of(const Json& task) { return text(task, "title").value_or("Untitled Task"); }

using Key = std::pair<std::string, std::string>;

// The key under which a served task row names the device that made its
// version; not part of the version's content.
constexpr const char* kEditedBy = "edited_by";

// A device id as it may appear in a conflict file's name: what a peer sends
// as a version's maker is used only when it is plainly an id.
bool plausible_device_id(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// One version of a task as both devices see it: its time and a digest of its
// content, so that two versions stamped in the same second are told apart.
struct Version {
  std::string updated_at;
  std::optional<std::string> digest;  // none: recorded before digests were kept
};

std::string content_digest(const Json& task) { return task_content_digest(task); }

// A synced record: {"updated_at", "digest"}, or the bare time text that
// earlier versions kept and sent.
std::optional<Version> recorded_version(const Json& records, const std::string& id) {
  if (!records.is_object()) return std::nullopt;
  auto it = records.find(id);
  if (it == records.end()) return std::nullopt;
  if (it->is_string()) return Version{it->get<std::string>(), std::nullopt};
  const auto updated = text(*it, "updated_at");
  if (!updated) return std::nullopt;
  return Version{*updated, text(*it, "digest")};
}

bool is_version(const std::optional<Version>& recorded, const Json& task) {
  if (!recorded || recorded->updated_at != text(task, "updated_at").value_or("")) return false;
  return !recorded->digest || *recorded->digest == content_digest(task);
}

// The line a peer sends for its version of a task: the digests (as the
// history keeps them) of the versions it was made from.
std::vector<std::string> line_of(const Json& lines, const std::string& id) {
  std::vector<std::string> out;
  if (!lines.is_object()) return out;
  auto it = lines.find(id);
  if (it == lines.end() || !it->is_array()) return out;
  for (const Json& entry : *it)
    if (entry.is_string() && out.size() < kHeldTaskVersions) out.push_back(entry.get<std::string>());
  return out;
}

// Of two versions neither side had seen, the one that stands: the later
// edit, and within one second the smaller content digest, then the smaller
// id of the device that made it. Nothing but the two versions decides, so
// every device picks the same one whichever it hears first.
bool supersedes(const Json& candidate, const std::string& candidate_by, const Json& held,
                const std::string& held_by) {
  const std::string at = text(candidate, "updated_at").value_or(""), held_at = text(held, "updated_at").value_or("");
  if (at != held_at) return at > held_at;
  return std::pair{content_digest(candidate), candidate_by} < std::pair{content_digest(held), held_by};
}

}  // namespace

Json TaskSyncStats::to_json() const {
  Json out = Json::object();
  out["tasks_inserted"] = tasks_inserted;
  out["tasks_updated"] = tasks_updated;
  out["tasks_deleted"] = tasks_deleted;
  out["conflicts"] = conflicts;
  out["conflict_backups"] = conflict_backups;
  out["outcomes_inserted"] = outcomes_inserted;
  out["skipped_untitled"] = skipped_untitled;
  out["folded_duplicate_occurrences"] = folded_duplicate_occurrences;
  return out;
}

std::optional<Key> occurrence_key(const Json& task) {
  const auto parent = text(task, "recurrence_parent_id");
  if (!parent || parent->empty()) return std::nullopt;
  std::optional<std::string> day_source = text(task, "start_at");
  if (!day_source || day_source->empty()) day_source = text(task, "due_date");
  if (!day_source || day_source->size() < 10) return std::nullopt;
  return Key{*parent, day_source->substr(0, 10)};
}

common::Result<void, std::string> merge_synced_tasks(const std::string& db_path, const std::string& peer_device_id,
                                                     const std::string& own_device_id, const Json& tasks,
                                                     const Json& tombstones, TaskSyncStats& stats,
                                                     const TaskSyncVault& vault, const Json& peer_synced,
                                                     const Json& peer_lines) {
  // peer_lines is null for a peer that keeps no history.
  auto local_tasks = list_all_tasks_for_sync(db_path);
  if (!local_tasks) return common::Err(local_tasks.error().display());
  auto local_tombstones = list_task_tombstones(db_path);
  if (!local_tombstones) return common::Err(local_tombstones.error().display());
  std::map<std::string, Json> by_id;
  std::map<Key, std::string> by_occurrence;  // the first local task of each occurrence
  for (const Json& task : *local_tasks) {
    const std::string id = task["id"].get<std::string>();
    if (auto key = occurrence_key(task)) by_occurrence.try_emplace(*key, id);
    by_id.emplace(id, task);
  }
  std::map<std::string, std::string> tombstone_at;
  for (const Json& t : *local_tombstones) tombstone_at.emplace(t["task_id"], t["deleted_at"]);
  auto synced = list_synced_task_versions(db_path, peer_device_id);
  if (!synced) return common::Err(synced.error().display());
  auto authors = list_task_authors(db_path);
  if (!authors) return common::Err(authors.error().display());
  // Who made a version: ours unless it is the one recorded as received.
  const auto made_here_by = [&](const std::string& id, const Json& version) -> std::string {
    auto it = authors->find(id);
    if (it != authors->end() && it->second.updated_at == text(version, "updated_at").value_or("") &&
        it->second.content_digest == content_digest(version))
      return it->second.device_id;
    return own_device_id;
  };
  const auto made_there_by = [&](const Json& version) -> std::string {
    const auto by = text(version, kEditedBy);
    return by && plausible_device_id(*by) ? *by : peer_device_id;
  };
  const auto synced_here = [&](const std::string& id) { return recorded_version(*synced, id); };
  auto held_here = list_held_task_versions(db_path);
  if (!held_here) return common::Err(held_here.error().display());
  // The version both sides now hold (or that this side has dealt with).
  const auto record_synced = [&](const std::string& id, const Json& version) -> common::Result<void, std::string> {
    const auto known = synced_here(id);
    const std::string digest = content_digest(version);
    const std::string updated = text(version, "updated_at").value_or("");
    if (known && known->updated_at == updated && known->digest == digest) return {};
    if (auto r = set_synced_task_version(db_path, peer_device_id, id, updated, digest); !r)
      return common::Err(r.error().display());
    return {};
  };

  // A peer's version is stored with the line it came with (none for a
  // folded occurrence, which takes another id).
  const auto apply = [&](const Json& task, const std::vector<std::string>& line) -> common::Result<void, std::string> {
    auto applied = apply_synced_task(db_path, task, &line);
    if (!applied) return common::Err(applied.error().display());
    if (const auto id = text(task, "id"))
      if (auto r = record_task_author(db_path, *id,
                                      TaskAuthor{text(task, "updated_at").value_or(""), content_digest(task),
                                                 made_there_by(task)});
          !r)
        return common::Err(r.error().display());
    if (vault.task_applied) vault.task_applied(task);
    return {};
  };
  const auto keep_conflict_file = [&](const Json& loser, const std::string& device) -> common::Result<void, std::string> {
    if (!vault.write_conflict_file) return {};
    auto path = vault.write_conflict_file(loser, device);
    if (!path) return common::Err(path.error());
    stats.conflict_backups.push_back(*path);
    return {};
  };

  // Occurrences name their series' template, which must be stored first: the
  // peer lists its tasks in no particular order, so rows without a template
  // go before the rows that name one.
  std::vector<const Json*> ordered;
  if (tasks.is_array()) {
    for (const Json& task : tasks)
      if (text(task, "recurrence_parent_id").value_or("").empty()) ordered.push_back(&task);
    for (const Json& task : tasks)
      if (!text(task, "recurrence_parent_id").value_or("").empty()) ordered.push_back(&task);
  }
  {
    for (const Json* row : ordered) {
      const Json& task = *row;
      const auto id = text(task, "id");
      if (!id) continue;
      const std::string updated = text(task, "updated_at").value_or("");
      auto mine = by_id.find(*id);
      const auto title = text(task, "title");
      if (title && task_title_is_placeholder(*title) && mine == by_id.end()) {
        common::log_error("task-sync: not taking task {} from {}: it has no real title", *id, peer_device_id);
        ++stats.skipped_untitled;
        continue;
      }
      if (auto tomb = tombstone_at.find(*id); tomb != tombstone_at.end()) {
        if (updated <= tomb->second) continue;
        TRY(apply(task, line_of(peer_lines, *id)));
        stats.tasks_inserted.push_back(title_of(task));
        continue;
      }
      if (mine != by_id.end()) {
        const Json& local = mine->second;
        if (content_digest(task) == content_digest(local)) {
          TRY(record_synced(*id, local));
          continue;
        }
        // A version one side held before is an older one of that side's own
        // line, and the other side's stands, with no conflict: this side's
        // history (or the version last seen from this peer) says whether it
        // held the peer's; the line the peer's came with, whether that was
        // made from ours. Held by both or by neither, the two were made
        // apart and the versions alone decide.
        const std::vector<std::string> peer_line = line_of(peer_lines, *id);
        const auto held = held_here->find(*id);
        const bool held_before = (held != held_here->end() && held->second.held.count(held_digest(task))) ||
                                 is_version(synced_here(*id), task);
        const bool held_ours = std::find(peer_line.begin(), peer_line.end(), held_digest(local)) != peer_line.end();
        // A peer that sends no lines decides by the versions alone; that it
        // had seen ours (by its own record) only spares our copy's file.
        const bool seen_by_old_peer =
            !peer_lines.is_object() && is_version(recorded_version(peer_synced, *id), local);
        const std::string local_by = made_here_by(*id, local), peer_by = made_there_by(task);
        const bool apart = held_before == held_ours;
        const bool peer_stands = apart ? supersedes(task, peer_by, local, local_by) : held_ours;
        // The losing version is kept once, on the device that made it, and
        // not when it says what the standing one says.
        const auto keep_loser = [&](const Json& loser, const std::string& loser_by,
                                    const Json& winner) -> common::Result<void, std::string> {
          if (!apart) return {};
          if (&loser == &local && seen_by_old_peer) return {};
          if (task_content_digest(loser, false) == task_content_digest(winner, false)) return {};
          stats.conflicts.push_back(*id);
          if (loser_by != own_device_id) return {};
          return keep_conflict_file(loser, own_device_id);
        };
        if (peer_stands) {
          TRY(keep_loser(local, local_by, task));
          TRY(apply(task, line_of(peer_lines, *id)));
          stats.tasks_updated.push_back(title_of(task));
        } else {
          TRY(keep_loser(task, peer_by, local));
        }
        // What this side has seen from the peer, whichever stands.
        TRY(record_synced(*id, task));
        continue;
      }
      if (auto key = occurrence_key(task)) {
        if (auto occurrence = by_occurrence.find(*key); occurrence != by_occurrence.end()) {
          ++stats.folded_duplicate_occurrences;
          const Json& local = by_id.at(occurrence->second);
          if (updated <= text(local, "updated_at").value_or("")) continue;
          Json folded = task;
          folded["id"] = occurrence->second;
          TRY(apply(folded, {}));
          stats.tasks_updated.push_back(title_of(task));
          continue;
        }
      }
      TRY(apply(task, line_of(peer_lines, *id)));
      TRY(record_synced(*id, task));
      stats.tasks_inserted.push_back(title_of(task));
    }
  }

  if (tombstones.is_array()) {
    for (const Json& tombstone : tombstones) {
      const auto id = text(tombstone, "task_id");
      if (!id) continue;
      const std::string deleted_at = text(tombstone, "deleted_at").value_or("");
      const std::string title = title_of(tombstone);
      if (tombstone_at.count(*id)) continue;
      if (auto mine = by_id.find(*id); mine != by_id.end()) {
        if (!(deleted_at > text(mine->second, "updated_at").value_or(""))) continue;
        if (auto r = delete_task_for_incoming_tombstone(db_path, *id); !r) return common::Err(r.error().display());
        if (auto r = record_task_tombstone(db_path, *id, title, deleted_at); !r) return common::Err(r.error().display());
        stats.tasks_deleted.push_back(title_of(mine->second));
        continue;
      }
      if (auto r = record_task_tombstone(db_path, *id, title, deleted_at); !r) return common::Err(r.error().display());
    }
  }
  return {};
}

common::Result<void, std::string> merge_synced_outcomes(const std::string& db_path, const Json& outcomes,
                                                        TaskSyncStats& stats) {
  if (!outcomes.is_array()) return {};
  for (const Json& outcome : outcomes) {
    auto added = insert_synced_outcome_if_missing(db_path, outcome);
    if (!added) return common::Err(added.error().display());
    if (*added) ++stats.outcomes_inserted;
  }
  return {};
}

common::Result<std::string, std::string> build_task_sync_payload(const std::string& db_path,
                                                                 const std::optional<std::string>& asker) {
  auto tasks = list_all_tasks_for_sync(db_path);
  if (!tasks) return common::Err(tasks.error().display());
  auto authors = list_task_authors(db_path);
  if (!authors) return common::Err(authors.error().display());
  // A version received from another device names its maker; one made here
  // goes unnamed, as the asker takes an unnamed version for the sender's.
  for (Json& task : *tasks) {
    const auto id = text(task, "id");
    auto it = id ? authors->find(*id) : authors->end();
    if (it != authors->end() && it->second.updated_at == text(task, "updated_at").value_or("") &&
        it->second.content_digest == content_digest(task))
      task[kEditedBy] = it->second.device_id;
  }
  auto tombstones = list_task_tombstones(db_path);
  if (!tombstones) return common::Err(tombstones.error().display());
  auto outcomes = list_all_outcomes_for_sync(db_path);
  if (!outcomes) return common::Err(outcomes.error().display());
  // The line of each version: which of the asker's versions it was made
  // from, so a version made from the asker's is told from one made apart.
  auto held = list_held_task_versions(db_path);
  if (!held) return common::Err(held.error().display());
  Json lines = Json::object();
  for (const auto& [id, versions] : *held)
    if (!versions.line.empty()) lines[id] = versions.line;
  Json payload = Json::object();
  payload["tasks"] = std::move(*tasks);
  payload["tombstones"] = std::move(*tombstones);
  payload["outcomes"] = std::move(*outcomes);
  payload["line"] = std::move(lines);
  if (asker) {
    auto synced = list_synced_task_versions(db_path, *asker);
    if (!synced) return common::Err(synced.error().display());
    payload["synced"] = std::move(*synced);
  }
  return common::dump_compact(payload);
}

common::Result<Json, std::string> parse_task_sync_payload(std::string_view bytes) {
  if (bytes.size() > kMaxTaskSyncPayloadBytes)
    return common::Err(fmt::format("task-sync payload exceeds the {}-byte cap (announced {} bytes)",
                                   kMaxTaskSyncPayloadBytes, bytes.size()));
  std::optional<Json> parsed = common::parse_strict_json(bytes, 32);
  if (!parsed) return common::Err(std::string("task-sync payload is not valid JSON, is nested too deeply or repeats a key"));
  static constexpr const char* kLists[] = {"tasks", "tombstones", "outcomes"};
  Json out = Json::object();
  if (parsed->is_array()) {
    if (parsed->size() != 3) return common::Err(std::string("task-sync payload must hold three lists"));
    for (std::size_t idx = 0; idx < 3; ++idx) {
      if (!(*parsed)[idx].is_array()) return common::Err(fmt::format("task-sync '{}' must be an array", kLists[idx]));
      out[kLists[idx]] = std::move((*parsed)[idx]);
    }
    return out;
  }
  if (!parsed->is_object()) return common::Err(std::string("task-sync payload must be a JSON object"));
  for (const char* list : kLists) {
    auto it = parsed->find(list);
    if (it == parsed->end()) return common::Err(fmt::format("task-sync payload lacks '{}'", list));
    if (!it->is_array()) return common::Err(fmt::format("task-sync '{}' must be an array", list));
    out[list] = std::move(*it);
  }
  for (const char* optional : {"synced", "line"})
    if (auto it = parsed->find(optional); it != parsed->end() && it->is_object()) out[optional] = std::move(*it);
  return out;
}

common::Result<TaskSyncStats, std::string> merge_parsed_task_sync_payload(const std::string& db_path,
                                                                          const std::string& peer_device_id,
                                                                          const std::string& own_device_id,
                                                                          const Json& payload,
                                                                          const TaskSyncVault& vault) {
  TaskSyncStats stats;
  TRY(merge_synced_tasks(db_path, peer_device_id, own_device_id, payload["tasks"], payload["tombstones"], stats, vault,
                         payload.value("synced", Json::object()), payload.contains("line") ? payload["line"] : Json()));
  TRY(merge_synced_outcomes(db_path, payload["outcomes"], stats));
  return stats;
}

common::Result<TaskSyncStats, std::string> merge_task_sync_payload(const std::string& db_path,
                                                                   const std::string& peer_device_id,
                                                                   const std::string& own_device_id,
                                                                   std::string_view bytes, const TaskSyncVault& vault) {
  auto payload = parse_task_sync_payload(bytes);
  if (!payload) return common::Err(payload.error());
  return merge_parsed_task_sync_payload(db_path, peer_device_id, own_device_id, *payload, vault);
}

}  // namespace db
