#pragma once
// Reading the memories of a SQLite store file into the in-memory index that serves them.
#include <cstddef>
#include <memory>

namespace npc {

class SqliteDb;
class VectorIndex;

// Reads every memory of the store open on `db` into a new index of vectors of `dimension`
// floats (0: the store has none yet), in position order, with each memory's text and metadata
// JSON as stored: the metadata is parsed only when a memory is returned. A pruned memory (empty
// text, "{}" and an empty embedding) holds a zero vector. Makes room for all the
// rows at once. Runs inside the caller's transaction on `db`, so that no add lands halfway; not
// thread-safe (the caller serialises `db`). Throws
// StoreError naming the file when the store holds memories but no dimension, or a memory whose
// embedding is not `dimension` float32 values (naming the memory); std::bad_alloc when memory
// runs out. The index holds no spare room but for a sixteenth more rows than it read (none
// under 16 rows): the store's next saves then append in place, where growing would copy every
// vector (and fault in a larger block) at the first save after each open, which a cache that
// keeps closing and opening pairs pays again and again.
std::unique_ptr<VectorIndex> load_index(SqliteDb& db, std::size_t dimension);

}  // namespace npc
