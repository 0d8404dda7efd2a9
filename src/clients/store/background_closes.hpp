#pragma once
// BackgroundCloses: closes handed over by a request, run on the worker pool beside it.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace npc {

// A queue of closes (of stores taken out of a cache, say) that run on the worker pool, oldest
// first, so that whoever handed one over goes on at once; or on a caller's own thread, when it
// asks. A close that blocks on the disk holds one worker while it runs.
// Thread-safe. The closes must not throw; whatever they refer to must outlive drain().
class BackgroundCloses {
 public:
  BackgroundCloses();
  // Drains.
  ~BackgroundCloses();
  BackgroundCloses(const BackgroundCloses&) = delete;
  BackgroundCloses& operator=(const BackgroundCloses&) = delete;

  // Queues `close` and asks a worker to run the oldest queued close.
  void hand_over(std::function<void()> close);

  // Runs the oldest queued close on the calling thread. Returns false when none was queued
  // (those taken by workers may still be running).
  bool run_oldest();

  // Runs every queued close on the calling thread, then waits for those running elsewhere.
  // Closes handed over meanwhile run too.
  void drain();

 private:
  // Shared with the workers' tasks, which may run after the queue has gone (and find nothing).
  struct State {
    std::mutex mutex;
    std::condition_variable finished;
    std::deque<std::function<void()>> queued;
    std::size_t running = 0;
  };
  // Runs the oldest close of `state`, if any; false when none was queued.
  static bool run_oldest(State& state);

  const std::shared_ptr<State> state_;
};

}  // namespace npc
