#include "agent/elastic_threads.h"

#include <algorithm>

namespace agent {

ElasticThreads::ElasticThreads(std::function<bool()> runOne, std::size_t baseThreads,
                               std::chrono::milliseconds idleTimeout)
    : runOne_(std::move(runOne)), base_(std::max<std::size_t>(1, baseThreads)), idleTimeout_(idleTimeout) {}

ElasticThreads::~ElasticThreads() { stop(); }

void ElasticThreads::start() {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < base_; ++i) spawnLocked();
}

void ElasticThreads::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  parkedCv_.notify_all();
  for (auto& t : threads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

void ElasticThreads::spawnLocked() {
  for (auto id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  ended_.clear();
  ++free_;
  ++alive_;
  threads_.emplace_back([this] { run(); });
}

void ElasticThreads::enterCall() {
  std::lock_guard lock(mutex_);
  --free_;
  if (free_ > 0 || stopping_) return;
  // Nobody would be left to serve the other connections: bring one more thread in.
  if (parked_ > wakeups_) {
    ++wakeups_;
    ++free_;
    parkedCv_.notify_one();
  } else {
    spawnLocked();
  }
}

void ElasticThreads::leaveCall() {
  std::lock_guard lock(mutex_);
  ++free_;
}

std::size_t ElasticThreads::threadCount() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

void ElasticThreads::run() {
  for (;;) {
    if (!runOne_()) break;
    std::unique_lock lock(mutex_);
    if (stopping_) break;
    if (free_ <= base_) continue;
    // More threads serve than the base count: wait until one is needed again.
    --free_;
    ++parked_;
    bool needed = parkedCv_.wait_for(lock, idleTimeout_, [this] { return stopping_ || wakeups_ > 0; });
    --parked_;
    if (stopping_) break;
    if (needed) {
      --wakeups_;  // free_ was counted for us by the caller who asked
      continue;
    }
    --alive_;
    ended_.push_back(std::this_thread::get_id());
    return;
  }
  std::lock_guard lock(mutex_);
  --alive_;
}

}  // namespace agent
