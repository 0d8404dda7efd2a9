/*
 * Carries SQLite stores into the PostgreSQL catalogue one pair after another, then the root's
 * checkpoint book. read_store builds a whole PairCopy in memory and import_pair writes it. A
 * StoreError from either step puts that pair on the refused list and the loop goes on. The book
 * comes after the pairs because its views are copied just for pairs the database holds by then. A
 * failure in the book is raised as AdminError and ends the import, while the pairs copied before
 * it stay.
 */
#include "import_sqlite.hpp"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>
#include <utility>

#include "backup.hpp"
#include "clients/store/postgres/postgres_catalogue.hpp"
#include "clients/store/sqlite/sqlite_catalogue.hpp"
#include "clients/store/sqlite/sqlite_checkpoints.hpp"
#include "clients/store/sqlite/sqlite_db.hpp"
#include "clients/store/sqlite/sqlite_vector_store.hpp"
#include "clients/store/sqlite/store_file.hpp"

namespace npc::admin {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Reads the pair `key`'s store under `store_root`. Opening it as the service does applies
// every check of a store (a memory store, its layout, its collection, its embedding model);
// the rows are then read as stored, since the open store keeps its vectors scaled to unit
// length and the database must get them as they were.
PairCopy read_store(const fs::path& store_root, const std::string& key, const std::string& embedding_model) {
  const fs::path directory = store_root / key;
  PairCopy copy;
  copy.memory_key = key;
  // The lambda's scope lets go of the opened store before the same file is opened again below; its
  // recorded pairs and its dimension are what outlives it.
  const std::size_t dimension = [&] {
    const auto store = SqliteVectorStore::open(directory, key, embedding_model);
    copy.pairs = store->recorded_pairs();
    return store->dimension();
  }();
  // Read-write without create: a read-only connection cannot read a WAL file whose -shm is
  // missing. Nothing is written.
  SqliteDb db(StoreFile::in(directory), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, kBusyTimeoutMs);
  // An entry's index in copy.memories stands for the memory's position, so the rows must come in
  // id order and none may be dropped.
  SqliteStatement rows = db.prepare("SELECT id, page_content, metadata, embedding FROM memories ORDER BY id");
  copy.dimension = dimension;
  while (rows.step()) {
    const auto blob = rows.column_blob(3);
    // All three must be empty. A row that lost its embedding but still has text or metadata falls
    // through to the size check, which refuses the store.
    if (blob.empty() && rows.column_text(1).empty() && rows.column_text(2) == "{}") {
      // Removed by pruning: its position stays taken.
      copy.memories.push_back(VectorStore::EmbeddedDoc{MemoryDoc{"", Json::object()}, {}});
      continue;
    }
    // With a dimension of 1536 a vector takes 1536 * 4 = 6144 bytes. The memcpy below relies on
    // this check: it copies the blob's size into a buffer sized from the dimension.
    if (blob.size() != dimension * sizeof(float))
      throw StoreError(db.file() + ": memory " + std::to_string(rows.column_int(0)) + " has a " +
                       std::to_string(blob.size()) + "-byte embedding; the store holds " + std::to_string(dimension) +
                       " float32 values per vector");
    VectorStore::EmbeddedDoc memory;
    memory.doc.page_content = rows.column_text(1);
    // Parsing with exceptions off turns malformed text into a StoreError, which refuses this one
    // store; a parse exception would end the whole import.
    const Json metadata = Json::parse(rows.column_text(2), nullptr, false);
    if (metadata.is_discarded())
      throw StoreError(db.file() + ": memory " + std::to_string(rows.column_int(0)) + " has unreadable metadata");
    memory.doc.metadata = metadata;
    memory.embedding.resize(dimension);
    std::memcpy(memory.embedding.data(), blob.data(), blob.size());
    copy.memories.push_back(std::move(memory));
  }
  return copy;
}

// Turns a view that does not parse into an AdminError naming the book. copy_book's StoreError
// handler does not catch that type, so the message reaches the caller unwrapped.
MemoryView view_of(std::string_view text, const SqliteDb& db) {
  try {
    return MemoryView::parse(text);
  } catch (const std::invalid_argument& e) {
    throw AdminError(db.file() + ": " + e.what());
  }
}

// Copies the root's checkpoint book, when it has one, into the database's.
void copy_book(const fs::path& store_root, PostgresCatalogue& database, ImportReport& report) {
  const fs::path file = store_root / SqliteCheckpointBook::kFileName;
  std::error_code ec;
  // A root without a book is a normal case, and the report keeps its zero counts.
  if (!fs::exists(file, ec)) return;
  std::vector<std::pair<std::string, MemoryView>> views;
  std::vector<std::pair<std::string, KeptCheckpoint>> checkpoints;
  try {
    SqliteDb db(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, kBusyTimeoutMs);
    SqliteStatement view_rows = db.prepare("SELECT memory_key, view FROM views ORDER BY memory_key");
    while (view_rows.step())
      views.emplace_back(std::string(view_rows.column_text(0)), view_of(view_rows.column_text(1), db));
    // The LEFT JOIN keeps a checkpoint that has no views, as one row without a memory_key. The
    // order puts the rows of one checkpoint next to each other, which the grouping below needs: a
    // checkpoint over two pairs gives two rows and ends as one KeptCheckpoint with two views.
    SqliteStatement kept = db.prepare(
        "SELECT c.player_id, c.name, c.created_at, v.memory_key, v.view FROM checkpoints c "
        "LEFT JOIN checkpoint_views v ON v.player_id = c.player_id AND v.name = c.name "
        "ORDER BY c.player_id, c.name, v.memory_key");
    while (kept.step()) {
      const std::string player(kept.column_text(0));
      const std::string name(kept.column_text(1));
      if (checkpoints.empty() || checkpoints.back().first != player || checkpoints.back().second.name != name)
        checkpoints.emplace_back(player, KeptCheckpoint{name, std::string(kept.column_text(2)), {}});
      if (!kept.column_text(3).empty())
        checkpoints.back().second.views.emplace_back(std::string(kept.column_text(3)), view_of(kept.column_text(4), db));
    }
  } catch (const StoreError& e) {
    throw AdminError(file.string() + ": cannot read the checkpoint book: " + e.what());
  }
  // A second try block, so that a failed write is not reported as an unreadable book.
  try {
    database.checkpoints().copy_book(views, checkpoints);
  } catch (const StoreError& e) {
    throw AdminError("cannot copy the checkpoint book into the database: " + std::string(e.what()));
  }
  report.views = views.size();
  report.checkpoints = checkpoints.size();
}

}  // namespace

ImportReport import_sqlite(const fs::path& store_root, PostgresCatalogue& database, const std::string& embedding_model) {
  std::error_code ec;
  if (!fs::is_directory(store_root, ec)) throw AdminError(store_root.string() + ": no such store directory");
  const SqliteCatalogue stores(store_root, embedding_model);
  ImportReport report;
  for (const std::string& key : stores.keys()) {
    if (stores.find(key) != StoreCatalogue::PairState::stored) continue;  // a pair that never stored
    // StoreError alone marks a pair as refused; other exceptions pass through and end the import.
    try {
      const PairCopy copy = read_store(store_root, key, embedding_model);
      const PairImport done = database.import_pair(copy);
      // The size counts pruned memories too, since read_store keeps an entry for each of them.
      report.imported.push_back(ImportedStore{key, copy.memories.size(), done.held_before, done.copied});
    } catch (const StoreError& e) {
      report.refused.push_back(RefusedStore{key, e.what()});
    }
  }
  copy_book(store_root, database, report);
  return report;
}

}  // namespace npc::admin
