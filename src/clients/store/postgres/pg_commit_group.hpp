#pragma once
// PgCommitGroup: one-statement writes from many threads, committed together when they queue.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "clients/store/postgres/pg_pool.hpp"

namespace npc {

// Runs one-statement writes (each its own transaction when alone) through a pool. A write that
// comes while the pool's connections all carry others waits in a queue; the next free
// connection takes every waiting write (up to a bound) as one transaction, pipelined in one
// round trip, so the server flushes one commit for all of them. Each write is acknowledged only
// once its transaction has committed, and keeps its own outcome: when one statement fails, or
// the server refuses the COMMIT (a deferred constraint), the writes run again one at a time. The writes of one transaction run in order of their keys
// (then of their arrival), so two transactions lock the keys' rows in the same order and never
// deadlock each other, here or in another instance.
// Thread-safe: a write blocks its calling thread until committed; no thread of its own.
class PgCommitGroup {
 public:
  // Commits through `pool`, at most one transaction per connection of the pool at once, each
  // of at most the pool's limits().writes_per_commit statements (1: each write alone).
  explicit PgCommitGroup(std::shared_ptr<PgPool> pool);
  PgCommitGroup(const PgCommitGroup&) = delete;
  PgCommitGroup& operator=(const PgCommitGroup&) = delete;

  // Runs `statement` (one write; the caller keeps its parameters alive until it returns) and
  // returns its result, in text form, once its transaction has committed. `key` names the
  // row the statement locks first. Throws StoreError "<what>: <cause>"
  // when the statement fails, and when the commit fails or no connection can be had, as one
  // statement on the pool would.
  PgResult write(std::string_view what, std::string_view key, const PgStatement& statement);

 private:
  struct Write;

  void commit(const std::vector<Write*>& writes);
  void commit_alone(Write& write);

  const std::shared_ptr<PgPool> pool_;
  const std::size_t max_writes_;
  std::mutex mutex_;
  std::deque<Write*> queue_;       // writes no transaction has taken yet; guarded by mutex_
  std::size_t committing_ = 0;     // transactions under way; guarded by mutex_
};

}  // namespace npc
