/*
 * Starts the opener as a child process and polls for its end until a deadline. A child that ends
 * in time gives success or an error by its exit status; one still running at the deadline is
 * handed to the common reaper and counts as success.
 */
#include "desktop/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "common/reaper.hpp"
#include "common/spawn.hpp"

extern char** environ;

namespace desktop {

namespace {

std::string status_text(int status) {
  if (WIFEXITED(status)) return "the opener exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "the opener was ended by signal " + std::to_string(WTERMSIG(status));
  return "the opener ended with status " + std::to_string(status);
}

}  // namespace

common::Result<void, std::string> open_with_desktop(const std::string& item, std::chrono::milliseconds wait) {
  std::vector<std::string> argv{"xdg-open", item};
  // posix_spawnp takes a null-ended array of mutable char pointers. These point into argv's
  // strings, so argv must stay unchanged until the spawn returns.
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener reads nothing of ours; what it prints goes to our console.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  common::hand_only_standard_descriptors(actions);
  posix_spawnattr_t attr;
  common::init_fresh_spawn_attributes(attr);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error code instead of setting errno, so the text is built from that
  // value.
  if (error != 0) return common::Err(std::system_category().message(error) + " (os error " + std::to_string(error) + ")");

  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Pauses double from 1 ms up to a cap of 50: 1, 2, 4, 8, 16, 32, 50, 50. A quick exit is noticed
  // within milliseconds, and a slow one costs few wake-ups.
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return common::Err(status_text(status));
    }
    if (done < 0 && errno != EINTR) return {};  // reaped elsewhere: it ran
    // Tested after waitpid, so even a zero wait looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
  }
  // Still running: it has the item; let it finish without us.
  common::reap_when_done(pid);
  return {};
}

}  // namespace desktop
