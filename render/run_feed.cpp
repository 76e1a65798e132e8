/*
 * Passes a growing count of final runs and an end flag between threads, under one mutex.
 */
#include "render/run_feed.h"

#include <algorithm>

namespace render {

void RunFeed::publish(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    state_.count = std::max(state_.count, count);
  }
  changed_.notify_one();
}

void RunFeed::finish(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    state_.count = std::max(state_.count, count);
    state_.finished = true;
  }
  changed_.notify_one();
}

RunFeed::State RunFeed::wait_beyond(std::size_t seen) {
  std::unique_lock lock(mutex_);
  // Tested before sleeping too, so an earlier notify isn't lost; once finished, it returns at once
  // even without new runs.
  changed_.wait(lock, [&] { return state_.count > seen || state_.finished; });
  return state_;
}

}  // namespace render
