#pragma once
// DescriptorBudget: the process's descriptor limit, the shares of it that the model calls'
// connections, the stores' connections and the stores' loads take, and the one retry of an
// operation that found no descriptor left.
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "platform/descriptor_shares.hpp"

namespace npc {

// An operation that found no descriptor (EMFILE, ENFILE) or, for a store, no memory, even after
// the releasers closed what idle holders there were. Nothing was kept of it; the same operation
// may well succeed once other requests have ended. The message carries the last failure.
class OutOfDescriptors : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The descriptors of the process, shared out by named shares, and the releasers that close idle
// holders (store connections, open stores) when an operation runs short. One per process.
// Thread-safe: every operation may be called from any thread at once.
//
// On POSIX the bounds follow the soft RLIMIT_NOFILE. On Windows, which has no such limit (a
// socket or a file handle is bounded only by memory), limit() is unlimited and every share is
// the fixed count derived from kUnlimitedStandIn; the retry still runs, for the rare failure
// that a system reports as too many open files.
class DescriptorBudget {
 public:
  // The process's budget, made on first use and never destroyed.
  static DescriptorBudget& process();

  // The soft descriptor limit as it is now; none when unlimited. Read through this one call, so
  // that a limit lowered after start (a launcher, a test's child) moves every share with it.
  static std::optional<std::size_t> limit();

  // The shares: the connections each of `handles` model-call handles may hold (0: no bound);
  // the store connections kept open while others hold `held_by_others` descriptors (none:
  // unknown); how many stores load at once.
  static std::size_t model_connections_per_handle(std::size_t handles);
  static std::size_t store_connections(std::optional<std::size_t> held_by_others);
  static std::size_t store_loads();

  // How many descriptors the process holds now, or none when it cannot tell (no /proc, no
  // descriptor left to read it, Windows). Reads a directory of as many entries: call it seldom.
  static std::optional<std::size_t> descriptors_open();

  // False when the process has no descriptor left: for failures whose errno got lost.
  static bool descriptor_left();

  // True for an errno that means no descriptor was left (EMFILE, ENFILE).
  static bool is_shortage(int error);

  // How far a release may go. `connections`: close idle connections, which writes nothing and
  // may run on any thread (a model call's driver too). `stores`: also close idle stores, whose
  // close may write to disk; only a caller that may block on the disk asks for it.
  enum class Reach { connections, stores };

  // A releaser's hold on the budget: asked at each shortage until this goes. Move-only.
  class Releaser {
   public:
    Releaser() = default;
    Releaser(Releaser&& other) noexcept;
    Releaser& operator=(Releaser&& other) noexcept;
    Releaser(const Releaser&) = delete;
    Releaser& operator=(const Releaser&) = delete;
    ~Releaser();  // waits for a release under way through it to end

   private:
    friend class DescriptorBudget;
    struct Entry;
    Releaser(DescriptorBudget* budget, std::list<Entry>::iterator place) : budget_(budget), place_(place) {}
    void drop() noexcept;
    DescriptorBudget* budget_ = nullptr;
    std::list<Entry>::iterator place_;
  };

  // Registers `close_idle`, named for debugging, as a releaser of `reach`: called with how many
  // idle holders to close (kClosedPerRelease), it closes up to that many and returns how many
  // it closed. It may be called on any thread, at once with itself, until the Releaser goes.
  [[nodiscard]] Releaser add_releaser(std::string name, Reach reach, std::function<std::size_t(std::size_t)> close_idle);

  // Asks every releaser within `reach` in turn, returning how many holders they closed
  // together. A release asked for from inside a releaser (a closing store that opens a file)
  // frees nothing more.
  std::size_t release(Reach reach = Reach::connections);

  // Runs `attempt` and returns what it returns. When it throws OutOfDescriptors (its way of
  // saying it found no descriptor), the releasers within `reach` are asked and it runs again,
  // kTriesWhenShort times in all; the last OutOfDescriptors, or the one thrown once nothing was
  // freed, leaves. Any other exception leaves at once.
  template <typename Attempt>
  auto with_descriptor(Attempt&& attempt, Reach reach = Reach::connections) -> decltype(attempt()) {
    for (int tries = 1;; ++tries) {
      try {
        return attempt();
      } catch (const OutOfDescriptors&) {
        if (tries >= descriptor_shares::kTriesWhenShort || release(reach) == 0) throw;
      }
    }
  }

  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

 private:
  DescriptorBudget() = default;
  std::shared_mutex mutex_;  // shared by releases, exclusive to add or drop a releaser
  std::list<Releaser::Entry> releasers_;
};

}  // namespace npc
