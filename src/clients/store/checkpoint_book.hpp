#pragma once
// CheckpointBook: what every backend keeps of the pairs' views and the players' checkpoints.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/store/memory_view.hpp"
#include "clients/store/pair_ids.hpp"
#include "clients/store/store_error.hpp"

namespace npc {

// Where an open store reads its pair's view from. Thread-safe.
class ViewSource {
 public:
  virtual ~ViewSource() = default;
  // The view of the store of `memory_key` now: everything for a store that never returned to
  // a checkpoint. Cheap enough to ask at every read. Throws StoreError when it cannot be read.
  virtual std::shared_ptr<const MemoryView> view_of(const std::string& memory_key) const = 0;

  // The positions of the store of `memory_key` that pruning emptied on disk while the store may
  // have been open, for an open store to empty in memory too; none when there are none. A new
  // pointer each time more are pruned. Cheap when nothing was ever pruned.
  virtual std::shared_ptr<const MemoryView> pruned_of(const std::string& /*memory_key*/) const { return nullptr; }
};

// The view of `memory_key` from `source`; everything when there is no source.
std::shared_ptr<const MemoryView> view_from(const ViewSource* source, const std::string& memory_key);

// One stored memory as it is kept, for a player's file: the bytes the store holds.
struct KeptMemory {
  std::string page_content;
  std::string metadata_json;    // one JSON object, members as stored
  std::vector<float> embedding;  // as it was added (empty for a memory removed by pruning)
};

// One pair of a player as its file holds it: its ids, its key, every memory from position 0
// in order, and its view.
struct KeptPair {
  PairIds ids;
  std::string memory_key;
  std::vector<KeptMemory> memories;
  MemoryView view;
};

// One checkpoint as its file holds it: each pair's kept view (closed), by memory key.
struct KeptCheckpoint {
  std::string name;
  std::string created_at;  // the service's timestamp form, local time with microseconds
  std::vector<std::pair<std::string, MemoryView>> views;  // sorted by memory key
};

// CheckpointBook::write_player's refusal of a player who has memories or checkpoints here
// already: nothing of the player is overwritten.
class PlayerAlreadyStored : public StoreError {
 public:
  using StoreError::StoreError;
};

// Everything a backend holds of one player: what a player's file carries.
struct PlayerState {
  std::string player_id;
  std::string embedding_model;
  std::size_t dimension = 0;  // of every memory; 0 when no pair holds one
  std::vector<KeptPair> pairs;  // sorted by memory key
  std::vector<KeptCheckpoint> checkpoints;  // sorted by name
};

// A backend's durable record of each pair's view and of each player's checkpoints: a
// checkpoint keeps the view of every pair of a player as it stands; returning to one sets
// them all. A checkpoint, a return to one and an import are each whole or absent after a
// crash, and a read of a pair sees the views before or after, never a part of one.
// Pairs whose keys agree share one store, and so one view.
// Thread-safe.
class CheckpointBook : public ViewSource {
 public:
  // One checkpoint as listings show it.
  struct Checkpoint {
    std::string name;
    std::string created_at;  // the service's timestamp form
    std::size_t pairs = 0;     // the player's pairs it kept
    std::size_t memories = 0;  // the memories in their kept views
  };

  // Records the checkpoint `name` of `player_id` (replacing one of that name): the view of each
  // of the player's pairs closed at the memories it holds now, so that it holds every memory
  // acknowledged before the call. Throws StoreError, recording nothing.
  virtual Checkpoint record(const std::string& player_id, const std::string& name) = 0;

  // The checkpoints of `player_id`, sorted by name.
  virtual std::vector<Checkpoint> list(const std::string& player_id) const = 0;

  // Forgets the checkpoint; false when there was none of that name.
  virtual bool forget(const std::string& player_id, const std::string& name) = 0;

  // Sets the view of every pair of `player_id` to what the checkpoint kept of it, open again
  // from the memories it holds now (a pair the checkpoint did not know recalls nothing older).
  // Deletes nothing. None when there is no such checkpoint; throws StoreError, changing nothing.
  virtual std::optional<Checkpoint> restore(const std::string& player_id, const std::string& name) = 0;

  // How many memories a pruning removed, and from how many pairs.
  struct Pruned {
    std::size_t memories = 0;
    std::size_t pairs = 0;
  };
  // Removes the memories of `player_id`'s pairs that no checkpoint and no current view holds;
  // their positions stay taken. Throws StoreError.
  virtual Pruned prune(const std::string& player_id) = 0;

  // Forgets the view of `memory_key` and its place in every checkpoint: for the erasure of
  // its pair, after which the key starts afresh.
  virtual void forget_pair(const std::string& memory_key) = 0;

  // Forgets every checkpoint of `player_id`: for the erasure of the player.
  virtual void forget_player(const std::string& player_id) = 0;

  // Everything held of `player_id`, read as one consistent state. Throws StoreError.
  virtual PlayerState read_player(const std::string& player_id) const = 0;

  // Writes `state` as the player's pairs, views and checkpoints: all of it or, on a throw,
  // none. Refuses (StoreError) a state of another embedding model than the backend's, and
  // (PlayerAlreadyStored) one of a player who has memories or checkpoints here already.
  virtual void write_player(const PlayerState& state) = 0;
};

}  // namespace npc
