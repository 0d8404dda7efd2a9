/*
 * Answers catalogue questions with SQL against one PostgreSQL database, where a pair exists
 * exactly as long as its row in npc_recall_pairs. prepare() has to succeed first, because the
 * other queries expect the tables that ensure_schema creates. Lookups, listings and erasure each
 * run in a lambda on a connection borrowed from pool_, and nothing read is cached here, so changes
 * by other instances show at the next call. Stores that open() returns share the same pool_ and
 * commits_, while reading and adding memories is their work. Database failures surface as
 * StoreError, which prepare() alone rewraps.
 */
#include "clients/store/postgres/postgres_catalogue.hpp"

#include <stdexcept>
#include <utility>

#include "clients/store/pair_listing.hpp"
#include "clients/store/postgres/pg_schema.hpp"
#include "clients/store/postgres/postgres_vector_store.hpp"
#include "text/json.hpp"

namespace npc {
namespace {

// A pair with no recorded ids (none so far, or an imported store made before ids were
// recorded) is named by the first split of its key, as the embedded backend names it.
constexpr const char* kListPairs = R"sql(
SELECT p.memory_key, ids.player_id, ids.npc_id, p.next_position, m.metadata
FROM npc_recall_pairs p
CROSS JOIN LATERAL (
  SELECT i.player_id, i.npc_id FROM npc_recall_pair_ids i WHERE i.memory_key = p.memory_key
  UNION ALL
  SELECT split_part(p.memory_key, '_', 1), substr(p.memory_key, strpos(p.memory_key, '_') + 1)
  WHERE strpos(p.memory_key, '_') > 0
    AND NOT EXISTS (SELECT 1 FROM npc_recall_pair_ids i WHERE i.memory_key = p.memory_key)
) ids
LEFT JOIN npc_recall_memories m ON m.memory_key = p.memory_key AND m.position = p.next_position - 1
WHERE ($1 = '' OR strpos(translate(ids.player_id, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz'), $1) > 0
       OR strpos(translate(ids.npc_id, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz'), $1) > 0)
  AND ($2 = 'first' OR p.memory_key COLLATE "C" > $3 COLLATE "C"
       OR (p.memory_key = $3 AND ids.player_id COLLATE "C" > $4 COLLATE "C"))
ORDER BY p.memory_key COLLATE "C", ids.player_id COLLATE "C"
LIMIT $5)sql";

// The filter compares with ASCII letters lowered on both sides, as the embedded backend does;
// other characters compare as they are.
std::string ascii_lower(std::string text) {
  // Only the filter is lowered here; kListPairs lowers the ids with translate() over the same 26
  // letters. Bytes of multi-byte UTF-8 characters lie outside A to Z and pass unchanged.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

// Members are initialised in the order the class declares them: pool_ must stay ahead of commits_
// and checkpoints_, which are built from it. checkpoints_ takes the member embedding_model_, as
// the parameter has been moved from by then.
PostgresCatalogue::PostgresCatalogue(const std::string& conninfo, std::string embedding_model, PgLimits limits)
    : conninfo_(conninfo), embedding_model_(std::move(embedding_model)),
      pool_(std::make_shared<PgPool>(conninfo, limits)), commits_(std::make_shared<PgCommitGroup>(pool_)),
      checkpoints_(pool_, embedding_model_) {}

void PostgresCatalogue::prepare() {
  try {
    check_conninfo(conninfo_);
    pool_->with_connection([](PgConnection& db) { ensure_schema(db); });
  } catch (const StoreError& e) {
    throw std::runtime_error("cannot prepare the database " + pool_->shown() + ": " + e.what());
  }
}

void PostgresCatalogue::check_writable() const {
  const bool standby = pool_->with_connection([](PgConnection& db) {
    return db.exec("cannot ask the database whether it takes writes", "SELECT pg_is_in_recovery()").bytes(0, 0) == "t";
  });
  // Thrown after the lambda has returned, so the connection is no longer borrowed.
  if (standby) throw StoreError("the database " + pool_->shown() + " is a standby and takes no writes");
  // Reading works on a full disk and a write may find room in a page, so no probe tells a
  // full disk; the writes that failed for it in the last seconds do.
  if (pool_->out_of_space_within(kOutOfSpaceWindow))
    throw StoreError("the database " + pool_->shown() + " had no disk space for a write within the last " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kOutOfSpaceWindow).count()) + " s");
}

// Opening a key that has no row creates the row, so find() reports the pair as stored from then
// on. The store holds its own shared references to the pool and commit group and may outlive the
// catalogue.
std::unique_ptr<VectorStore> PostgresCatalogue::open(const std::string& memory_key) {
  return PostgresVectorStore::open(pool_, commits_, memory_key, embedding_model_);
}

StoreCatalogue::PairState PostgresCatalogue::find(const std::string& memory_key) const {
  const bool found = pool_->with_connection([&](PgConnection& db) {
    return db.exec("cannot look up the pair", "SELECT 1 FROM npc_recall_pairs WHERE memory_key = $1",
                   {PgParam::text(memory_key)}).rows() == 1;
  });
  return found ? PairState::stored : PairState::unknown;
}

std::vector<std::string> PostgresCatalogue::keys() const {
  return pool_->with_connection([](PgConnection& db) {
    // The "C" collation orders keys by their bytes, whatever locale the database was created with.
    PgResult rows = db.exec("cannot list the pairs",
                            "SELECT memory_key FROM npc_recall_pairs ORDER BY memory_key COLLATE \"C\"");
    std::vector<std::string> keys;
    for (int row = 0; row < rows.rows(); ++row) keys.emplace_back(rows.bytes(row, 0));
    return keys;
  });
}

StoreCatalogue::Summary PostgresCatalogue::summarize(const std::string& memory_key) const {
  return pool_->with_connection([&](PgConnection& db) {
    // One statement, one snapshot: the count and the newest memory agree.
    PgResult rows = db.exec("cannot summarise the pair",
                            "SELECT p.next_position, m.page_content, m.metadata FROM npc_recall_pairs p "
                            "LEFT JOIN npc_recall_memories m ON m.memory_key = p.memory_key "
                            "AND m.position = p.next_position - 1 WHERE p.memory_key = $1",
                            {PgParam::text(memory_key)}, true);
    Summary summary;
    // An unknown key gives an empty summary, not an error.
    if (rows.rows() == 0) return summary;
    // Positions are dense from 0, so next_position is also the count: 12 memories take 0 to 11,
    // and the join fetches position 11.
    summary.count = static_cast<std::size_t>(rows.binary_bigint(0, 0));
    // page_content is NOT NULL in its table, so a null means the join found no row: a pair with
    // count 0 looks for position -1.
    if (rows.is_null(0, 1)) return summary;
    MemoryDoc doc;
    doc.page_content = rows.bytes(0, 1);
    // The metadata column is plain text, so the database never checked that it holds JSON.
    try {
      doc.metadata = Json::parse(rows.bytes(0, 2));
    } catch (const Json::exception& e) {
      throw StoreError("the pair \"" + memory_key + "\" holds a memory with unreadable metadata: " + e.what());
    }
    summary.newest = std::move(doc);
    return summary;
  });
}

PairRecord PostgresCatalogue::pairs_of(const std::string& memory_key) const {
  return pool_->with_connection([&](PgConnection& db) { return read_pair_record(db, memory_key); });
}

StoreCatalogue::PairPage PostgresCatalogue::list_pairs(const std::string& filter,
                                                       const std::optional<std::string>& cursor,
                                                       std::size_t limit) const {
  // Stays a pair of empty strings on the first page, where $2 = 'first' makes the query accept
  // every row regardless of $3 and $4.
  std::pair<std::string, std::string> after;
  if (cursor) after = parse_listing_cursor(*cursor);
  const std::string fetch = std::to_string(limit + 1);  // one more tells whether a next page exists
  return pool_->with_connection([&](PgConnection& db) {
    PgResult rows = db.exec("cannot list the pairs", kListPairs,
                            {PgParam::text(ascii_lower(filter)), PgParam::text(cursor ? "after" : "first"),
                             PgParam::text(after.first), PgParam::text(after.second), PgParam::text(fetch)});
    PairPage page;
    for (int row = 0; row < rows.rows(); ++row) {
      // With limit 2 and three rows fetched, the third is dropped and the cursor is made from the
      // second; the next page starts strictly after that one, so the third row opens it.
      if (page.pairs.size() == limit) {
        page.next_cursor = listing_cursor(page.pairs.back());
        break;
      }
      // An entry stands for one recorded id pair, not one key: a key recorded under two player ids
      // gives two entries with the same count.
      PairEntry entry;
      entry.memory_key = rows.bytes(row, 0);
      entry.ids = PairIds{std::string(rows.bytes(row, 1)), std::string(rows.bytes(row, 2))};
      entry.count = static_cast<std::size_t>(rows.integer(row, 3));
      // Null metadata means the pair holds no memories. Parsing with exceptions off yields a
      // discarded value for bad text, so one unreadable memory does not fail the whole page with a
      // parse error, whereas summarize() throws.
      if (!rows.is_null(row, 4)) entry.newest_timestamp = timestamp_of(Json::parse(rows.bytes(row, 4), nullptr, false));
      page.pairs.push_back(std::move(entry));
    }
    return page;
  });
}

bool PostgresCatalogue::erase(const std::string& memory_key) {
  if (memory_key.empty()) throw std::invalid_argument("no pair can have the key \"\"");
  return pool_->with_connection([&](PgConnection& db) {
    // The foreign keys cascade from this row to the memories, ids, view and checkpoint views. A
    // store still open on the pair notices at its next catch-up, when the row is missing or has
    // another incarnation. False means there was no such pair.
    return db.exec("cannot erase the pair", "DELETE FROM npc_recall_pairs WHERE memory_key = $1",
                   {PgParam::text(memory_key)}).affected() == 1;
  });
}

PairImport PostgresCatalogue::import_pair(const PairCopy& copy) {
  // The npc:: qualifier is needed: inside the class the plain name finds this method and hides the
  // free function.
  return npc::import_pair(*pool_, embedding_model_, copy);
}

}  // namespace npc
