/*
 * Turns inotify's per-folder events into path events for whole trees. A thread polls the inotify
 * descriptor together with a stop eventfd, and each record read is matched through the
 * descriptor-to-folder map to rebuild its full path. New folders extend that map from the reading
 * thread, while watch() and unwatch() change it from the caller's, so a mutex guards it. The mutex
 * is never held while the handler runs, which lets a handler call watch() or unwatch() without
 * deadlock.
 */
#include "platform/inotify.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace platform {

namespace fs = std::filesystem;

namespace {

// What a folder's watch reports. Closing after a write is left out: every
// write already gives IN_MODIFY, and a close alone changes nothing.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string errno_text(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Gives roots one spelling, so "/a//" and "/a" are the same root and joined paths get a single
// slash. A lone "/" stays.
std::string strip_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A shared prefix is not enough: "/a/bc" starts with "/a/b" but is not below it, as the next
// character is 'c' and not a slash. "/" needs its own case because its slash is already part of
// the prefix.
bool is_at_or_below(const std::string& path, const std::string& folder) {
  if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

}  // namespace

// The descriptors, handler and skip_dir are set before the thread starts and not changed
// afterwards, so they are read without the mutex.
struct RecursiveWatcher::Impl {
  int fd = -1;
  int stop_fd = -1;
  WatchHandler handler;
  SkipDir skip_dir;
  std::mutex mutex;                             // guards dirs and roots
  std::unordered_map<int, std::string> dirs;  // watch descriptor -> folder path
  std::set<std::string> roots;
  std::thread thread;

  // The eventfd write wakes the poll, and the join comes before the closes so the loop never uses
  // a closed descriptor. If create() failed before the thread started, there are only descriptors
  // to close.
  ~Impl() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void deliver(WatchEventKind kind, std::string path) {
    WatchEvent event;
    event.kind = kind;
    event.paths.push_back(std::move(path));
    handler(WatchDelivery(std::move(event)));
  }
  void deliver_error(std::string text) { handler(WatchDelivery(common::Err(std::move(text)))); }

  // Adds one folder's watch; links are not followed below a root.
  common::Result<void, std::string> add_dir(const std::string& path, bool is_root) {
    const std::uint32_t mask = kMask | (is_root ? 0u : static_cast<std::uint32_t>(IN_DONT_FOLLOW));
    // inotify keeps one watch per inode, so adding a folder that is already watched returns its
    // existing descriptor and the map entry below is overwritten, not doubled.
    const int wd = ::inotify_add_watch(fd, path.c_str(), mask);
    if (wd < 0) return common::Err(errno_text("inotify_add_watch " + path, errno));
    std::lock_guard<std::mutex> lock(mutex);
    dirs[wd] = path;  // a folder moved within the tree keeps its descriptor
    return {};
  }

  // Watches `top` and the folders below it, depth first. Each folder is
  // watched before it is listed, so an entry made in between is either
  // listed or reported by the new watch. With `report`, every entry found is
  // delivered as created.
  common::Result<void, std::string> add_tree(const std::string& top, bool is_root, bool report) {
    // Only a failure on `top` is returned; one on a folder below goes to the handler and the walk
    // continues.
    if (auto added = add_dir(top, is_root); !added) return added;
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
      const std::string dir = std::move(pending.back());
      pending.pop_back();
      std::error_code ec;
      // A folder that vanished before it could be listed sets ec, which ends this listing alone;
      // the rest of `pending` is still walked.
      fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const std::string path = dir == "/" ? "/" + entry.path().filename().string()
                                            : dir + "/" + entry.path().filename().string();
        // A folder, a link to one not counted: told by the type the listing
        // gave where it gave one (an lstat of every entry was most of
        // the time to watch a large folder).
        std::error_code type_ec;
        const bool is_dir = !entry.is_symlink(type_ec) && !type_ec && entry.is_directory(type_ec) && !type_ec;
        if (is_dir) {
          // A skipped folder never reaches `pending`, so its whole subtree is left out.
          if (skip_dir && skip_dir(entry.path().filename().string())) continue;
          if (auto added = add_dir(path, false); !added) {
            deliver_error(added.error());
            continue;
          }
          pending.push_back(path);
        }
        if (report) deliver(WatchEventKind::Create, path);
      }
    }
    return {};
  }

  // Drops the watches of `folder` and every folder below it.
  void remove_under(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (is_at_or_below(it->second, folder)) {
        ::inotify_rm_watch(fd, it->first);
        // The kernel answers each removed watch with IN_IGNORED, and handle() ignores that event
        // because the entry is already gone.
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const inotify_event& ev) {
    // An overflow record belongs to no watch (its wd is -1), so it must be dealt with before the
    // map lookup.
    if (ev.mask & IN_Q_OVERFLOW) {
      deliver_error("inotify event queue overflowed; some changes were missed");
      return;
    }
    std::string dir;
    bool dir_is_root = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto found = dirs.find(ev.wd);
      if (found == dirs.end()) return;  // a watch already dropped
      dir = found->second;
      // The kernel sends this as a watch's last event, for example after its folder was deleted,
      // so the entry can go.
      if (ev.mask & IN_IGNORED) {
        dirs.erase(found);
        return;
      }
      dir_is_root = roots.count(dir) > 0;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // Below a root the parent's own event names the folder.
      if (dir_is_root) {
        // Watches follow a moved folder to its new place and would go on reporting under the old
        // path, so they are dropped. After a deletion the kernel removes the watch itself.
        if (ev.mask & IN_MOVE_SELF) remove_under(dir);
        deliver(WatchEventKind::Remove, dir);
      }
      return;
    }
    // ev.len counts the NUL padding after the name, so the string is built up to the first NUL.
    // Events about the watched folder itself carry no name.
    const std::string name = ev.len > 0 ? std::string(ev.name) : std::string();
    const std::string path = name.empty() ? dir : (dir == "/" ? "/" + name : dir + "/" + name);
    if (ev.mask & IN_ISDIR) {
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        if (skip_dir && skip_dir(name)) return;
        deliver(WatchEventKind::Create, path);
        // Create for the folder goes out first, so it precedes its contents. An entry made between
        // the watch and the listing can be both listed and reported by its own event, so the
        // handler may see it created twice.
        if (auto added = add_tree(path, false, true); !added) deliver_error(added.error());
      } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
        // A rename inside the tree arrives as two events: the old path is dropped and removed
        // here, then the new path is added and reported like a new folder.
        remove_under(path);
        deliver(WatchEventKind::Remove, path);
      } else {
        deliver(WatchEventKind::Modify, path);
      }
      return;
    }
    if (ev.mask & (IN_CREATE | IN_MOVED_TO))
      deliver(WatchEventKind::Create, path);
    else if (ev.mask & (IN_DELETE | IN_MOVED_FROM))
      deliver(WatchEventKind::Remove, path);
    else if (ev.mask & (IN_MODIFY | IN_ATTRIB))
      deliver(WatchEventKind::Modify, path);
  }

  void run() {
    // Records are read in place through a cast, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        deliver_error(errno_text("poll", errno));
        return;
      }
      // Stop is checked before reading, so events still queued at shutdown are not delivered.
      if (fds[1].revents) return;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        deliver_error(errno_text("read inotify", errno));
        return;
      }
      for (ssize_t offset = 0; offset < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + offset);
        // Records vary in length: a 16-byte header with len 16 puts the next one 32 bytes on.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        handle(*ev);
      }
    }
  }
};

RecursiveWatcher::RecursiveWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
RecursiveWatcher::~RecursiveWatcher() = default;

common::Result<std::unique_ptr<RecursiveWatcher>, std::string> RecursiveWatcher::create(WatchHandler handler,
                                                                                      SkipDir skip_dir) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->skip_dir = std::move(skip_dir);
  impl->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->fd < 0) return common::Err(errno_text("inotify_init1", errno));
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return common::Err(errno_text("eventfd", errno));
  try {
    // The raw pointer stays valid when ownership moves into the watcher below, since the Impl
    // object itself does not move.
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return common::Err(std::string("cannot start the watcher thread: ") + e.what());
  }
  return std::unique_ptr<RecursiveWatcher>(new RecursiveWatcher(std::move(impl)));
}

common::Result<void, std::string> RecursiveWatcher::watch(const std::string& root) {
  const std::string top = strip_trailing_slashes(root);
  if (auto added = impl_->add_tree(top, true, false); !added) return added;
  // The root is recorded only once its watch is in place, so a failed watch() leaves no root for
  // unwatch() to find.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->roots.insert(top);
  return {};
}

common::Result<void, std::string> RecursiveWatcher::unwatch(const std::string& root) {
  const std::string top = strip_trailing_slashes(root);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->roots.erase(top) == 0) return common::Err("not a watched folder: " + top);
  }
  // Called after the lock above is released, because remove_under takes the same non-recursive
  // mutex.
  impl_->remove_under(top);
  return {};
}

}  // namespace platform
