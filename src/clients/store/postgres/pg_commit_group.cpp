#include "clients/store/postgres/pg_commit_group.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

namespace npc {

struct PgCommitGroup::Write {
  Write(std::string_view what, std::string_view key, const PgStatement* statement)
      : what(what), key(key), statement(statement) {}
  std::string_view what;
  std::string_view key;
  const PgStatement* statement;
  bool queued = true;  // no transaction has taken it yet
  bool done = false;   // `result` or `failure` is set
  std::optional<PgResult> result;
  std::exception_ptr failure;
  std::condition_variable wake;  // done, or a connection may be free for the queue
};

PgCommitGroup::PgCommitGroup(std::shared_ptr<PgPool> pool)
    : pool_(std::move(pool)), max_writes_(std::max<std::size_t>(pool_->limits().writes_per_commit, 1)) {}

PgResult PgCommitGroup::write(std::string_view what, std::string_view key, const PgStatement& statement) {
  Write mine(what, key, &statement);
  const std::size_t most = pool_->limits().connections;
  std::unique_lock lock(mutex_);
  queue_.push_back(&mine);
  while (!mine.done) {
    if (!mine.queued || committing_ >= most) {
      mine.wake.wait(lock);
      continue;
    }
    // A connection may be free: this thread commits the queue's oldest writes (its own among
    // them or not) and hands the rest on.
    ++committing_;
    std::vector<Write*> taken;
    while (!queue_.empty() && taken.size() < max_writes_) {
      taken.push_back(queue_.front());
      queue_.front()->queued = false;
      queue_.pop_front();
    }
    if (!queue_.empty() && committing_ < most) queue_.front()->wake.notify_one();
    lock.unlock();
    commit(taken);
    lock.lock();
    --committing_;
    for (Write* w : taken) {
      w->done = true;
      if (w != &mine) w->wake.notify_one();
    }
    if (!queue_.empty()) queue_.front()->wake.notify_one();
  }
  if (mine.failure) std::rethrow_exception(mine.failure);
  return std::move(*mine.result);
}

void PgCommitGroup::commit_alone(Write& write) {
  try {
    write.result.emplace(pool_->with_connection([&](PgConnection& db) {
      return db.exec(write.what, write.statement->sql, write.statement->params);
    }));
  } catch (...) {
    write.failure = std::current_exception();
  }
}

void PgCommitGroup::commit(const std::vector<Write*>& writes) {
  if (writes.size() == 1) return commit_alone(*writes.front());
  std::vector<Write*> ordered = writes;
  std::stable_sort(ordered.begin(), ordered.end(), [](const Write* a, const Write* b) { return a->key < b->key; });
  std::vector<PgStatement> statements;
  statements.reserve(ordered.size());
  for (const Write* w : ordered) statements.push_back(*w->statement);
  try {
    std::vector<PgResult> results = pool_->with_connection([&](PgConnection& db) {
      return db.exec_pipelined(ordered.front()->what, statements);
    });
    for (std::size_t i = 0; i < ordered.size(); ++i) ordered[i]->result.emplace(std::move(results[i]));
  } catch (const PgStatementFailed&) {
    // Rolled back, nothing stored: each runs alone, so that only the failing one fails.
    for (Write* w : ordered) commit_alone(*w);
  } catch (...) {
    for (Write* w : ordered) w->failure = std::current_exception();
  }
}

}  // namespace npc
