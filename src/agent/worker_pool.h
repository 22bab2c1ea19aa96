// Threads that run service calls away from the network threads. A call may block for minutes (a
// finger that never comes, a PIN dialog, a launched program): the pool grows a thread whenever
// every thread is busy, so one connection's wait never delays another's, and threads idle for a
// while end again down to a small core.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace agent {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t coreThreads = 2,
                      std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));
  ~WorkerPool();  // lets running jobs finish, drops queued ones, joins every thread
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> job);

  std::size_t threadCount() const;

 private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;    // guarded by mutex_
  std::vector<std::thread::id> ended_;  // threads that left; joined on the next submit
  std::size_t idle_ = 0;
  std::size_t alive_ = 0;
  bool stopping_ = false;
  const std::size_t core_;
  const std::chrono::milliseconds idleTimeout_;
};

}  // namespace agent
