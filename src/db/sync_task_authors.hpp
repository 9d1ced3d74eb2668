// Which device made the version of each task this installation holds, when
// it came from another device: the version is named by its updated_at and
// content digest, so a later local edit (another digest) is this device's.
// Travels with the task rows, so that a conflict file of a version that
// reached here through a third device is named after the one that made it.
#pragma once

#include <map>
#include <string>

#include "db/error.hpp"

namespace db {

struct TaskAuthor {
  std::string updated_at;
  std::string content_digest;
  std::string device_id;
};

// Every recorded author, by task id.
DbResult<std::map<std::string, TaskAuthor>> list_task_authors(const std::string& db_path);
// Records (or replaces) the author of the task's version now stored.
DbResult<void> record_task_author(const std::string& db_path, const std::string& task_id, const TaskAuthor& author);

}  // namespace db
