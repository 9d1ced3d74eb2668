// The console's lines about single files in one pass. A pass over thousands
// of entries can have as many to say (a burst deleted on the peer while this
// side fetched it, a folder it cannot write into, a full disk), so the
// console hears of the first few, the rest go to the debug log, and the
// console is told at the end how many those were.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace device_sync::sync {

class PassLines {
 public:
  static constexpr std::size_t kOnConsole = 10;

  // A line about one file, for standard error while the console still
  // takes them.
  void error(const std::string& line);
  // Once, at the end of the pass with `device_id`.
  void finish(std::string_view device_id);

 private:
  std::size_t said_ = 0;
};

}  // namespace device_sync::sync
