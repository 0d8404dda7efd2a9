#pragma once
// import_pair: one pair's memories, read from another backend, copied into the database.
#include <cstddef>
#include <string>
#include <vector>

#include "clients/store/pair_ids.hpp"
#include "clients/store/vector_store.hpp"

namespace npc {

class PgPool;

// A pair as another backend holds it: its memories in position order, with their embeddings
// as stored (a memory removed by pruning: empty embedding and text, metadata {}), and the pairs
// it records. A plain value type; not synchronised.
struct PairCopy {
  std::string memory_key;
  PairRecord pairs;
  std::vector<VectorStore::EmbeddedDoc> memories;
  std::size_t dimension = 0;  // of its vectors, when every memory was pruned; else 0 will do
};

// What an import did to one pair.
struct PairImport {
  std::size_t held_before = 0;  // memories the database held for the pair beforehand
  std::size_t copied = 0;       // memories copied now, at positions held_before onwards
};

// Copies `copy` into the database in one transaction that holds the pair's row lock, so that
// it can be run again, or beside another import, without doubling anything: the memories at
// positions the database already holds must equal the copy's (text, metadata text and
// embedding, byte for byte) and are left alone; only those past them are added, at the same
// positions as in the copy. The recorded pairs are added to the pair's; a copy whose record is
// incomplete makes the pair's incomplete. Creates the pair with `embedding_model` when
// missing. Throws StoreError, storing nothing, when the pair was made with another embedding
// model or holds vectors of another dimension, when the database holds other memories than
// the copy at some position (the message names the first), when a memory fails the checks of
// every add, or when the database fails.
PairImport import_pair(PgPool& pool, const std::string& embedding_model, const PairCopy& copy);

}  // namespace npc
