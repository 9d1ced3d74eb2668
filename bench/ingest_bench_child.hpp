// Child processes for the indexing benchmark: each started pinned to a set
// of cores, its standard output and error read line by line on a thread of
// ours (so it never blocks on a full pipe, and a line's time is when it was
// written), its thread count and the memory of its whole process tree
// sampled while it runs, and its CPU time and peak memory taken from wait4
// when it ends.
//
// The tree's figures: the benchmark is the subreaper of everything it
// starts (become_subreaper), so a helper process its child leaves behind is
// reaped here, and its CPU time (its own and its reaped children's) is added
// to the tree's; every process that is reaped by its own parent is in that
// parent's figures already. The tree's peak memory is the largest sum of
// the resident memory of all its processes at one sample (every 20 ms).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <dirent.h>
#include <set>
#include <sstream>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench_child {

using Clock = std::chrono::steady_clock;

// The processors this process may use, in order.
inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// The first `n` of them.
inline cpu_set_t first_cpus(std::size_t n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const std::vector<int> cpus = allowed_cpus();
  for (std::size_t i = 0; i < n && i < cpus.size(); ++i) CPU_SET(cpus[i], &set);
  return set;
}

// Threads: in /proc/PID/status; 0 once the process is gone.
inline int thread_count(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

// CPU seconds (user and system) of the process's threads named `name`,
// summed; 0 once the process is gone or none has that name.
inline double named_threads_cpu_s(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return 0;
  double seconds = 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
    std::string thread;
    if (!std::getline(comm, thread) || thread != name) continue;
    std::ifstream stat_file(tasks + "/" + entry->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // Fields after the name's closing parenthesis: state is the 3rd field,
    // utime the 14th and stime the 15th.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int at = 3; fields >> field; ++at) {
      if (at == 14) utime = std::atof(field.c_str());
      if (at == 15) {
        stime = std::atof(field.c_str());
        break;
      }
    }
    seconds += (utime + stime) / tick;
  }
  closedir(dir);
  return seconds;
}

// Orphans of the processes started here are reparented to this process.
inline void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// The process and all its descendants now, by the kernel's children lists.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (std::size_t at = 0; at < tree.size(); ++at) {
    const std::string tasks = "/proc/" + std::to_string(tree[at]) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) continue;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream children(tasks + "/" + entry->d_name + "/children");
      for (pid_t pid; children >> pid;) tree.push_back(pid);
    }
    closedir(dir);
  }
  return tree;
}

// Resident memory in MB (0 once the process is gone).
inline double resident_mb(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

inline double rusage_cpu_s(const rusage& ru) {
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

struct Usage {
  double wall_s = 0;  // from the start to the end of the process
  double cpu_s = 0;   // user and system, its waited-for children included
  double max_rss_mb = 0;
  // The whole tree: the CPU time above plus that of the processes it left
  // to the subreaper; the largest sum of resident memory at one sample.
  double tree_cpu_s = 0;
  double tree_max_rss_mb = 0;
  int status = -1;    // the exit status, or 128 + the signal that ended it
};

class Child {
 public:
  // Starts `argv` (found on PATH) with exactly `env`, on `cpus`. The lines
  // that hold one of `kept` are kept with their time; the others only count.
  static std::unique_ptr<Child> start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                      const cpu_set_t& cpus, std::vector<std::string> kept) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    // Everything the child needs is made before the fork: after it, the
    // child only makes system calls.
    std::vector<std::string> args = argv, envs = env;
    std::vector<char*> arg_ptrs, env_ptrs;
    for (auto& a : args) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    for (auto& e : envs) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
    const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::fflush(stdout);
    std::fflush(stderr);
    auto child = std::unique_ptr<Child>(new Child(std::move(kept)));
    child->started_ = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      sched_setaffinity(0, sizeof cpus, &cpus);
      dup2(null_in, 0);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      execvpe(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
      _exit(127);
    }
    close(fds[1]);
    if (null_in >= 0) close(null_in);
    if (pid < 0) {
      close(fds[0]);
      return nullptr;
    }
    child->pid_ = pid;
    child->reader_ = std::thread([c = child.get(), fd = fds[0]] { c->read_lines(fd); });
    child->sampler_ = std::thread([c = child.get()] { c->sample_tree(); });
    return child;
  }

  ~Child() {
    if (!reaped_) (void)finish(true);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

  // Seconds from the start to the first line holding `text` (one of the
  // kept texts), sampling the thread count meanwhile; none when the child
  // ended first or `limit` passed.
  std::optional<double> wait_for_line(const std::string& text, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      for (const auto& [line, at] : kept_lines_)
        if (line.find(text) != std::string::npos) return std::chrono::duration<double>(at - started_).count();
      if (output_ended_ || Clock::now() > deadline) return std::nullopt;
      lock.unlock();
      sample_threads();
      lock.lock();
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

  // Waits for the child to end, sampling its threads until it has gone:
  // with `terminate`, it is sent SIGTERM first and SIGKILL after a minute;
  // without, SIGKILL after `limit`.
  Usage finish(bool terminate, std::chrono::seconds limit = std::chrono::seconds(1800)) {
    if (reaped_) return usage_;
    if (terminate) kill(pid_, SIGTERM);
    const auto kill_at = Clock::now() + (terminate ? std::chrono::seconds(60) : limit);
    int status = 0;
    rusage ru{};
    for (;;) {
      const pid_t got = wait4(pid_, &status, WNOHANG, &ru);
      if (got == pid_ || got < 0) break;
      sample_threads();
      if (Clock::now() > kill_at) kill(pid_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    usage_.wall_s = std::chrono::duration<double>(Clock::now() - started_).count();
    usage_.cpu_s = rusage_cpu_s(ru);
    usage_.max_rss_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
    usage_.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    usage_.tree_cpu_s = usage_.cpu_s + reap_left_behind(kill_at);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reaped_ = true;
    }
    if (sampler_.joinable()) sampler_.join();
    usage_.tree_max_rss_mb = tree_peak_mb_;
    if (reader_.joinable()) reader_.join();
    return usage_;
  }

  int peak_threads() const { return peak_threads_; }

  // The kept lines holding `text`.
  std::vector<std::string> lines_with(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const auto& kept : kept_lines_)
      if (kept.first.find(text) != std::string::npos) found.push_back(kept.first);
    return found;
  }
  std::size_t lines_read() {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_count_;
  }
  // The last lines written, for a run that failed.
  std::string tail() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const auto& line : last_lines_) text += "    " + line + "\n";
    return text;
  }

 private:
  explicit Child(std::vector<std::string> kept) : kept_(std::move(kept)) {}

  void sample_threads() {
    if (!reaped_) peak_threads_ = std::max(peak_threads_, thread_count(pid_));
  }

  // Every 20 ms until reaped: the tree's resident memory, and the pids seen
  // in it (so that the ones left to the subreaper are known as this tree's).
  void sample_tree() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reaped_) return;
      }
      const std::vector<pid_t> tree = process_tree(pid_);
      double total = 0;
      for (pid_t pid : tree) total += resident_mb(pid);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        tree_peak_mb_ = std::max(tree_peak_mb_, total);
        tree_pids_.insert(tree.begin() + 1, tree.end());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // After the child has ended: the processes of its tree that outlived it
  // and came to this process, each waited for (killed at `kill_at`) and its
  // CPU time returned. Only pids seen in this tree are waited for, so other
  // children of the benchmark keep their exit status for their own owner.
  double reap_left_behind(Clock::time_point kill_at) {
    double cpu = 0;
    for (;;) {
      std::vector<pid_t> ours;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ours.assign(tree_pids_.begin(), tree_pids_.end());
      }
      bool waiting = false;
      for (pid_t pid : ours) {
        int status = 0;
        rusage ru{};
        const pid_t got = wait4(pid, &status, WNOHANG, &ru);
        if (got == pid) {
          cpu += rusage_cpu_s(ru);
          std::lock_guard<std::mutex> lock(mutex_);
          tree_pids_.erase(pid);
        } else if (got == 0) {
          waiting = true;  // ours and still running
          if (Clock::now() > kill_at) kill(pid, SIGKILL);
        } else {
          std::lock_guard<std::mutex> lock(mutex_);
          tree_pids_.erase(pid);  // not our child: reaped by its own parent
        }
      }
      if (!waiting) return cpu;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void read_lines(int fd) {
    std::string pending;
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const auto now = Clock::now();
      pending.append(buffer, static_cast<std::size_t>(n));
      std::lock_guard<std::mutex> lock(mutex_);
      std::size_t from = 0;
      for (std::size_t end; (end = pending.find('\n', from)) != std::string::npos; from = end + 1) {
        std::string line = pending.substr(from, end - from);
        ++line_count_;
        for (const auto& text : kept_)
          if (line.find(text) != std::string::npos) {
            kept_lines_.emplace_back(line, now);
            break;
          }
        last_lines_.push_back(std::move(line));
        if (last_lines_.size() > 20) last_lines_.pop_front();
      }
      pending.erase(0, from);
      changed_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    output_ended_ = true;
    changed_.notify_all();
  }

  std::vector<std::string> kept_;
  pid_t pid_ = -1;
  Clock::time_point started_;
  std::thread reader_;
  std::thread sampler_;
  std::mutex mutex_;
  std::set<pid_t> tree_pids_;
  double tree_peak_mb_ = 0;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Clock::time_point>> kept_lines_;
  std::deque<std::string> last_lines_;
  std::size_t line_count_ = 0;
  bool output_ended_ = false;
  bool reaped_ = false;
  int peak_threads_ = 0;
  Usage usage_;
};

}  // namespace bench_child
