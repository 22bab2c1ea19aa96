#include "agent/worker_pool.h"

#include <algorithm>

namespace agent {

WorkerPool::WorkerPool(std::size_t coreThreads, std::chrono::milliseconds idleTimeout)
    : core_(coreThreads), idleTimeout_(idleTimeout) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  // Reap threads that ended on their idle timeout.
  for (auto id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  ended_.clear();
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  ++alive_;
  threads_.emplace_back([this] { work(); });
}

std::size_t WorkerPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool woke = wake_.wait_for(lock, idleTimeout_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) break;
    if (!woke) {
      if (alive_ > core_) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  --alive_;
  if (!stopping_) ended_.push_back(std::this_thread::get_id());
}

}  // namespace agent
