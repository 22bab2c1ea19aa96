// The threads that serve the network. Service calls run right on them (no hand-off to another
// thread, so a quick call costs nothing extra); a call may block for minutes (a finger that never
// comes, a PIN dialog, a launched program), so whenever a call would leave no thread free to serve
// the others, one more thread joins. Threads beyond the base count that find nothing to do park,
// and leave after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace agent {

class ElasticThreads {
 public:
  // `runOne` waits for one unit of work and runs it; false when serving has ended.
  ElasticThreads(std::function<bool()> runOne, std::size_t baseThreads,
                 std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));
  ~ElasticThreads();  // stop()
  ElasticThreads(const ElasticThreads&) = delete;
  ElasticThreads& operator=(const ElasticThreads&) = delete;

  void start();
  // Ends parked threads and joins every thread; `runOne` must already return false.
  void stop();

  // Around every call that may block, on the thread that runs it.
  void enterCall();
  void leaveCall();

  std::size_t threadCount() const;

 private:
  void run();
  void spawnLocked();

  std::function<bool()> runOne_;
  const std::size_t base_;
  const std::chrono::milliseconds idleTimeout_;
  mutable std::mutex mutex_;
  std::condition_variable parkedCv_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // left on idle timeout; joined at the next spawn or stop
  std::size_t free_ = 0;     // threads serving, not inside a call
  std::size_t parked_ = 0;   // threads waiting to be needed
  std::size_t wakeups_ = 0;  // parked threads asked back
  std::size_t alive_ = 0;
  bool stopping_ = false;
};

// Marks one call on the current thread.
class CallScope {
 public:
  explicit CallScope(ElasticThreads& threads) : threads_(threads) { threads_.enterCall(); }
  ~CallScope() { threads_.leaveCall(); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  ElasticThreads& threads_;
};

}  // namespace agent
