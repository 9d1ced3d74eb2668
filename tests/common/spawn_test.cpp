// Children started by the program: they keep only what they are handed and
// die with the thread that started them. Real child processes.
#include "common/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// The child's exit status, or -1 when it was still running after `limit`.
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

// A child inherited every descriptor opened without close-on-exec: a
// library's socket in this process was held by the child too.
TEST(SpawnChild, AChildHoldsOnlyTheDescriptorsItIsHanded) {
  const int leaky = ::socket(AF_INET, SOCK_STREAM, 0);  // no close-on-exec, as a library might open it
  ASSERT_GE(leaky, 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  common::ChildSetup setup;
  setup.descriptors = {{0, -1}, {1, out[1]}};
  auto started = common::spawn_child("/bin/sh", {"sh", "-c", "for f in /proc/$$/fd/*; do readlink $f; done; true"}, setup);
  ::close(out[1]);
  ASSERT_TRUE(started.ok()) << std::strerror(started.error());
  const std::string held = read_all(out[0]);
  ::close(out[0]);
  EXPECT_EQ(wait_for(*started, 10s), 0);
  EXPECT_NE(held.find("pipe:"), std::string::npos) << held;     // the handed standard output
  EXPECT_NE(held.find("/dev/null"), std::string::npos) << held;  // the handed standard input
  EXPECT_EQ(held.find("socket:"), std::string::npos) << held;
  ::close(leaky);
}

TEST(SpawnChild, SaysWhyAProgramDidNotStart) {
  struct Case {
    const char* what;
    std::string program;
    common::ChildSetup setup;
    int error;
  };
  common::ChildSetup missing_folder;
  missing_folder.working_dir = "/no/such/folder";
  const Case cases[] = {
      {"no such program", "/no/such/program", {}, ENOENT},
      {"not a program", "/etc/passwd", {}, EACCES},
      {"no such working folder", "/bin/true", missing_folder, ENOENT},
  };
  for (const Case& c : cases) {
    auto started = common::spawn_child(c.program, {c.program}, c.setup);
    ASSERT_FALSE(started.ok()) << c.what;
    EXPECT_EQ(started.error(), c.error) << c.what;
  }
}

// A child meant to die with the program outlived it; started from a
// short-lived thread it must not die with that thread.
TEST(ChildLauncher, ChildrenOutliveTheAskingThreadAndEndWithTheLauncher) {
  auto launcher = std::make_unique<common::ChildLauncher>();
  pid_t pid = -1;
  std::thread asking([&] {
    auto started = launcher->spawn("/bin/sleep", {"sleep", "60"}, common::ChildSetup{});
    if (started.ok()) pid = *started;
  });
  asking.join();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_for(pid, 300ms), -1) << "the child ended with the thread that asked for it";
  launcher.reset();
  const int status = wait_for(pid, 10s);
  ASSERT_NE(status, -1) << "the child outlived its launcher";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
