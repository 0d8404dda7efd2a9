#pragma once
// SqliteCheckpointBook: the pairs' views and the players' checkpoints of one SQLite store root.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "clients/store/checkpoint_book.hpp"

namespace npc {

class CatalogueIndex;
class SqliteDb;

// The CheckpointBook of a store root: the file <root>/.checkpoints.sqlite3, made at the first
// checkpoint or import (a root whose players keep none gets none) (WAL,
// synchronous=FULL, so a checkpoint, a restore or an import is durable when it returns) with
// the tables views (a pair's view, where it is not everything), checkpoints and
// checkpoint_views (each checkpoint's view of each pair), and an import journal. The views are
// also held in memory, the truth every open store of the root reads: one process serves a
// store root (the directory's lock). A player's pairs are the rows of the index of pairs that
// name the player; each pair's committed count is read from its store file, so no store is
// opened and the cost of a checkpoint grows with the player's pairs, not their memories.
// Thread-safe: one lock serialises the changes; view_of takes a shared lock only.
class SqliteCheckpointBook final : public CheckpointBook {
 public:
  // The book of the pairs under `root`, whose stores hold `embedding_model` vectors and are
  // listed in `index`. Every operation but view_of throws StoreError until open().
  SqliteCheckpointBook(std::filesystem::path root, std::string embedding_model, std::shared_ptr<CatalogueIndex> index);
  ~SqliteCheckpointBook() override;
  SqliteCheckpointBook(const SqliteCheckpointBook&) = delete;
  SqliteCheckpointBook& operator=(const SqliteCheckpointBook&) = delete;

  // The book file's name in the root; no pair directory can have it (it holds no "_").
  static constexpr const char* kFileName = ".checkpoints.sqlite3";

  // Opens the book file when there is one, undoes an import a crash interrupted (its pairs'
  // directories go), forgets the views of pairs whose directory is gone, and reads the views.
  // Run before the index of pairs is checked. Throws StoreError.
  void open();

  std::shared_ptr<const MemoryView> view_of(const std::string& memory_key) const override;
  std::shared_ptr<const MemoryView> pruned_of(const std::string& memory_key) const override;
  Checkpoint record(const std::string& player_id, const std::string& name) override;
  std::vector<Checkpoint> list(const std::string& player_id) const override;
  bool forget(const std::string& player_id, const std::string& name) override;
  std::optional<Checkpoint> restore(const std::string& player_id, const std::string& name) override;
  Pruned prune(const std::string& player_id) override;
  void forget_pair(const std::string& memory_key) override;
  void forget_player(const std::string& player_id) override;
  PlayerState read_player(const std::string& player_id) const override;
  // Stages the pairs' stores in a directory no key can have, journals them, moves them into
  // place and commits the views and checkpoints with the journal's end: open() undoes a
  // journal it finds.
  void write_player(const PlayerState& state) override;

 private:
  // write_mutex_ held. The book file's connection, none while the root has no book file;
  // throws StoreError before open().
  SqliteDb* existing() const;
  // existing(), the book file made first when there is none.
  SqliteDb& made();
  std::unique_ptr<SqliteDb> connect() const;  // opens the book file, making it when missing
  void read_book();                           // write_mutex_ held, in open()
  void remove_stray_staging() const;
  std::filesystem::path pair_directory(const std::string& memory_key) const;
  // The view of `memory_key` now, from views_.
  MemoryView current_view(const std::string& memory_key) const;
  static std::optional<Checkpoint> read_checkpoint(SqliteDb& book, const std::string& player_id, const std::string& name);
  static std::map<std::string, MemoryView> checkpoint_views(SqliteDb& book, const std::string& player_id,
                                                            const std::string& name);
  // Sets views_ of the keys to the views (everything: forgets the key's entry).
  void publish(const std::vector<std::pair<std::string, MemoryView>>& views);
  void undo_imports();  // write_mutex_ held, in open()
  void forget_pair_rows(const std::string& memory_key);  // write_mutex_ held
  // Moves the pairs of `keys` (those in place) back into `staging`, then removes it.
  void remove_imported(const std::filesystem::path& staging, const std::vector<std::string>& keys) const;

  const std::filesystem::path root_;
  const std::string embedding_model_;
  const std::shared_ptr<CatalogueIndex> index_;

  mutable std::mutex write_mutex_;  // serialises every use of db_ and every change of views_
  std::unique_ptr<SqliteDb> db_;
  bool opened_ = false;  // open() ran

  mutable std::shared_mutex views_mutex_;  // guards views_
  std::map<std::string, std::shared_ptr<const MemoryView>, std::less<>> views_;  // only views not everything
  // The positions pruned while this process runs, by key; any_pruned_ says the map is not empty.
  std::map<std::string, std::shared_ptr<const MemoryView>, std::less<>> pruned_;  // guarded by views_mutex_
  std::atomic<bool> any_pruned_{false};
};

}  // namespace npc
