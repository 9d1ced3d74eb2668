// Brings the task mirror folder ("<vault>/tasks") in line with the database
// after the database was replaced (a restore): a mirror whose front matter
// names a task the database no longer holds is removed, so it is not
// indexed as a document; one whose task is there is written again from the
// stored task, and a task without one gets its file. Files without a
// `task_id` (the user's own notes) and conflict copies are left alone.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.hpp"

namespace ingestion {

struct MirrorAlignment {
  std::size_t removed = 0;
  std::size_t rewritten = 0;
  std::size_t restored = 0;
};

// Fails, touching nothing, when the database's tasks cannot be listed.
common::Result<MirrorAlignment, std::string> align_task_mirror_folder(const std::string& db_path,
                                                                     const std::string& vault_path);

}  // namespace ingestion
