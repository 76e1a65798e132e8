// Runs handed from the thread that makes them to one that renders them as
// they come. The runs live in one vector whose room is reserved beforehand,
// so that they never move; the maker says how many are final (the last run
// made may still grow, as a silence does), and when it is done.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace render {

class RunFeed {
 public:
  // The first COUNT runs are final.
  void publish(std::size_t count);
  // Every one of COUNT runs is final, and no more come.
  void finish(std::size_t count);
  // Waits until more than SEEN runs are final, or the feed is finished.
  struct State {
    std::size_t count = 0;
    bool finished = false;
  };
  State wait_beyond(std::size_t seen);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_;
};

}  // namespace render
