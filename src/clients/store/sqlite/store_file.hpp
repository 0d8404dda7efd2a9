#pragma once
// StoreFile: the layout of a pair's SQLite store file, its migration, and what is read of a file
// without opening its store.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "clients/store/memory_checks.hpp"
#include "clients/store/pair_ids.hpp"
#include "clients/store/store_catalogue.hpp"

namespace npc {

class SqliteDb;

// A pair's store file <directory>/memories.sqlite3: an SQLite database marked as a memory
// store, holding one collection record (name, embedding model, vector dimension, whether the
// record of pairs is complete), the pairs that use it, and every memory with its float32
// embedding in insertion order. Layout version 2; a version-1 file (without pairs) is brought
// to version 2 when a store opens it, keeping every row. A new file has pages of 2 KiB; one made
// with pages of 16 KiB keeps them and is read and written alike. Stateless: every operation works on
// the connection or directory it is given, and is as thread-safe as that connection's use.
class StoreFile {
 public:
  StoreFile() = delete;

  // How long a connection to a store file waits for another's lock.
  static constexpr int kBusyTimeoutMs = 5000;

  // The store file in `directory`.
  static std::filesystem::path in(const std::filesystem::path& directory);

  // A read-write connection to `file` (`flags` adds SQLITE_OPEN_CREATE or not), configured for
  // a store: 2 KiB pages when the file is new, WAL journal, synchronous=FULL, a small page
  // cache, a checkpoint about every 32 saves, the log kept when it closes.
  // Reads only, and refuses, a file that is neither blank nor a memory store. Throws
  // StoreError, caused by resources when descriptors ran short.
  static std::unique_ptr<SqliteDb> connect(const std::filesystem::path& file, int flags);

  // In `db`'s open write transaction: lays the store out in a blank file, recording
  // `collection` and `embedding_model`; brings a version-1 store to version 2; and checks the
  // collection record against both. Returns the recorded vector dimension (0: none yet). Throws
  // StoreError naming the file when it holds another collection, was made with another model,
  // has another layout version or records an impossible dimension.
  static std::size_t prepare(SqliteDb& db, const std::string& collection, const std::string& embedding_model);

  // The recorded pairs of a store of the current layout, in `db`'s open transaction.
  static PairRecord pairs(SqliteDb& db);

  // Records `pair` (nothing when it already is), in `db`'s open write transaction.
  static void record_pair(SqliteDb& db, const PairIds& pair);

  // Appends the memories of `batch` in order, in `db`'s open write transaction, and records
  // their dimension when `record_dimension` (the store held none).
  static void append(SqliteDb& db, const CheckedBatch& batch, bool record_dimension);

  // Reads the memory count and the newest memory of the store in `directory` through a
  // read-only connection: no store file is created, none is loaded. A missing or empty store
  // file, or one whose tables were never made, gives an empty Summary. Throws StoreError when
  // the file cannot be read or is not a memory store.
  static StoreCatalogue::Summary read_summary(const std::filesystem::path& directory);

  // The pairs the store in `directory` records, through a read-only connection. A missing,
  // empty or blank file, or a store of layout version 1, gives an incomplete record without
  // pairs. Throws StoreError when the file cannot be read or has a layout newer than this one.
  static PairRecord read_pairs(const std::filesystem::path& directory);
};

}  // namespace npc
