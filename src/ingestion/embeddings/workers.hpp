// The helper threads that lend the machine's idle cores to encode calls. A
// call that runs alone splits each step of its forward pass with as many
// helpers as there are cores no other call holds; calls running side by
// side keep to one core each, so together they never ask for more threads
// than there are cores (oversubscribed cores make every caller slower).
//
// Thread-safe; one process-wide instance, its threads started on first need
// and stopped when the process ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace embeddings {

class Workers {
 public:
  static Workers& shared();

  explicit Workers(std::size_t cores);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Holds one core for the calling thread while it lives: helpers are lent
  // only to the cores no caller holds.
  class Caller {
   public:
    explicit Caller(Workers& w) : w_(w) { w_.busy_.fetch_add(1); }
    ~Caller() { w_.busy_.fetch_sub(1); }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

   private:
    Workers& w_;
  };

  // While it lives, run() on this thread takes no helpers: for calls so short
  // (a search query) that waking helpers costs more than sharing saves.
  class Alone {
   public:
    Alone();
    ~Alone();
    Alone(const Alone&) = delete;
    Alone& operator=(const Alone&) = delete;
  };

  // Runs body(task) for every task in [0, tasks) on the calling thread and
  // any idle helpers that join, and returns once all have run. The first
  // exception a task throws is rethrown here; the tasks not yet started then
  // do not run.
  void run(std::size_t tasks, const std::function<void(std::size_t)>& body);

  // At most this many threads work on one call, the caller included (1: no
  // helpers); at least 1.
  void set_thread_limit(std::size_t threads);
  std::size_t thread_limit() const { return limit_.load(); }
  std::size_t cores() const { return cores_; }

 private:
  struct Job;
  void start_helpers();
  void helper_loop();
  static void work_on(Job& job);

  const std::size_t cores_;
  std::atomic<std::size_t> limit_;
  std::atomic<int> busy_{0};        // callers holding a core, plus helpers at work
  std::atomic<int> open_seats_{0};  // helpers the open jobs still take
  std::once_flag started_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Job*> open_;  // guarded by mutex_
  bool stop_ = false;       // guarded by mutex_
  std::vector<std::jthread> helpers_;
};

}  // namespace embeddings
