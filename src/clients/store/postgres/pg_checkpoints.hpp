#pragma once
// PostgresCheckpointBook: the pairs' views and the players' checkpoints in the shared database.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/store/checkpoint_book.hpp"

namespace npc {

class PgPool;

// The checkpoint book of the shared backend, in the tables npc_recall_views,
// npc_recall_checkpoints and npc_recall_checkpoint_views, which any number of instances write.
// Each operation is one transaction. Those that read or set the views of a player's pairs
// first lock the pairs' rows in key order: a checkpoint shares them, a restore, a pruning and
// a write of a player take them alone. So none of them interleaves with another, or with an
// add to one of those pairs (an add holds its pair's row until it commits), and none
// deadlocks with grouped adds, which lock their rows in the same order. Open stores read their
// view with the rows they catch up on (PostgresVectorStore), so a restore by any instance
// shows on every instance's next read.
// Thread-safe: every call borrows a connection of the pool for its length.
class PostgresCheckpointBook final : public CheckpointBook {
 public:
  // Writes players of `embedding_model` only (the catalogue's).
  PostgresCheckpointBook(std::shared_ptr<PgPool> pool, std::string embedding_model);

  // One query. Throws StoreError when the database cannot be read or holds a view it cannot read.
  std::shared_ptr<const MemoryView> view_of(const std::string& memory_key) const override;

  // The player's pairs are the keys that npc_recall_pair_ids names with `player_id`; "pairs"
  // counts their keys (pairs that share a key share one view).
  Checkpoint record(const std::string& player_id, const std::string& name) override;
  std::vector<Checkpoint> list(const std::string& player_id) const override;
  bool forget(const std::string& player_id, const std::string& name) override;
  std::optional<Checkpoint> restore(const std::string& player_id, const std::string& name) override;

  // Empties the rows of the memories no checkpoint (of any player) and no current view holds:
  // page_content and embedding empty, metadata "{}". Their positions stay taken.
  Pruned prune(const std::string& player_id) override;

  void forget_pair(const std::string& memory_key) override;
  void forget_player(const std::string& player_id) override;

  // One read-only transaction at the repeatable-read level: one snapshot for all of it.
  PlayerState read_player(const std::string& player_id) const override;

  // Refuses (PlayerAlreadyStored) also a state of a pair whose key holds memories here. Also
  // refuses (StoreError) a state whose memories have another dimension than it names, one whose
  // metadata is no JSON object, and one whose checkpoints keep a pair the state does not hold,
  // before anything is written.
  void write_player(const PlayerState& state) override;

 private:
  const std::shared_ptr<PgPool> pool_;
  const std::string embedding_model_;
};

}  // namespace npc
