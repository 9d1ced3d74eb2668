// A recursive folder watcher on Linux inotify. Each watched root is watched
// with every folder below it (symbolic links are not followed below the
// root); a folder that appears later, created or moved in, is watched as
// soon as its event arrives, and everything already inside it is reported
// as created, so files written into a brand-new folder before its watch was
// in place are not missed. Folders for which `skip_dir` answers true (given
// the folder's name) are neither watched nor reported into.
//
// Events reach the handler on the watcher's own thread, one path per event,
// paths as the bytes the file system gives (not necessarily UTF-8). A kernel
// queue overflow and a folder that cannot be watched reach it as an error
// text (a subfolder met by watch() is reported on the caller's thread).
// watch/unwatch may be called from any thread; the destructor stops the
// thread and waits for it, so it must not run on the handler's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace platform {

enum class WatchEventKind { Any, Access, Create, Modify, Remove, Other };

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Any;
  std::vector<std::string> paths;
};

// Either an event or a watcher error text.
using WatchDelivery = common::Result<WatchEvent, std::string>;
using WatchHandler = std::function<void(const WatchDelivery&)>;
using SkipDir = std::function<bool(std::string_view dir_name)>;

class RecursiveWatcher {
 public:
  // Starts the reading thread; the error text names the failing system call.
  static common::Result<std::unique_ptr<RecursiveWatcher>, std::string> create(WatchHandler handler,
                                                                              SkipDir skip_dir = {});
  ~RecursiveWatcher();
  RecursiveWatcher(const RecursiveWatcher&) = delete;
  RecursiveWatcher& operator=(const RecursiveWatcher&) = delete;

  // Watches `root` (links followed for the root itself) and its folders. Fails
  // when the root cannot be watched; a subfolder that cannot be watched is
  // reported to the handler as an error and skipped.
  common::Result<void, std::string> watch(const std::string& root);

  // Stops watching `root` and every folder below it. Fails when `root` is not
  // a watched root.
  common::Result<void, std::string> unwatch(const std::string& root);

  struct Impl;

 private:
  explicit RecursiveWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
