// What the harnesses share: a private scratch folder for the files they
// hand to path-based readers, and the environment that keeps the program's
// state (database key, temporary files) inside it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzz_support {

// Made once per process, removed by nobody: it lives in the system's
// temporary folder and holds a few small files.
inline const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "ra-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    const std::filesystem::path made(pattern);
    ::setenv("TMPDIR", made.c_str(), 1);
    ::setenv("VELLUMARK_DB_KEY_FILE", (made / "db.key").c_str(), 1);
    return made;
  }();
  return dir;
}

// Writes the bytes to `name` in the scratch folder; the file's path.
inline std::string write_input(const std::string& name, const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = scratch() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path.string();
}

}  // namespace fuzz_support
