/*
 * Closes wait in a mutex-guarded queue that pool tasks and calling threads both empty from the
 * front through one static function, so each close runs once, on whichever thread takes it first.
 */
#include "clients/store/background_closes.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "threads/thread_groups.hpp"

namespace npc {

BackgroundCloses::BackgroundCloses() : state_(std::make_shared<State>()) {}

BackgroundCloses::~BackgroundCloses() { drain(); }

void BackgroundCloses::hand_over(std::function<void()> close) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queued.push_back(std::move(close));
  }
  // One task per close; a task that finds the queue empty (its close ran elsewhere) ends.
  boost::asio::post(worker_pool(), [state = state_] { run_oldest(*state); });
}

bool BackgroundCloses::run_oldest() { return run_oldest(*state_); }

bool BackgroundCloses::run_oldest(State& state) {
  std::function<void()> close;
  {
    std::lock_guard lock(state.mutex);
    if (state.queued.empty()) return false;
    close = std::move(state.queued.front());
    state.queued.pop_front();
    // Counted under the same lock as the pop, so drain() cannot find the queue empty and miss a
    // close still in flight.
    ++state.running;
  }
  // Runs with the mutex released, so a close may itself call hand_over().
  close();
  {
    std::lock_guard lock(state.mutex);
    --state.running;
  }
  state.finished.notify_all();
  return true;
}

void BackgroundCloses::drain() {
  while (run_oldest(*state_)) {
  }
  std::unique_lock lock(state_->mutex);
  state_->finished.wait(lock, [this] { return state_->running == 0 && state_->queued.empty(); });
}

}  // namespace npc
