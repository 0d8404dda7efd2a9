/*
 * Keeps in PostgreSQL which stored memories of a pair are in view, as ranges of positions, and a
 * player's named checkpoints, which are copies of those views. Recording, restoring and pruning
 * first lock the player's pair rows in key order and then read the views, so positions and views
 * hold still until the commit. A checkpoint or a restore writes view texts only; memory rows
 * change when pruning empties those that neither the current view nor a checkpoint reaches. The
 * same tables can be read out as one PlayerState and written into a database where the player has
 * nothing yet. Work of several statements runs in one PgTransaction and takes effect at its
 * commit().
 */
#include "clients/store/postgres/pg_checkpoints.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <utility>

#include "clients/store/memory_checks.hpp"
#include "clients/store/postgres/pg_pool.hpp"
#include "text/json.hpp"
#include "text/timestamp.hpp"

namespace npc {
namespace {

// The rows of the player's pairs, locked in key order (the order grouped adds lock in), and
// their next positions as the locks found them.
constexpr const char* kShareThePairs = R"sql(
SELECT memory_key, next_position FROM npc_recall_pairs
WHERE memory_key IN (SELECT memory_key FROM npc_recall_pair_ids WHERE player_id = $1)
ORDER BY memory_key COLLATE "C" FOR SHARE)sql";
// FOR UPDATE conflicts with the FOR SHARE above, so a restore or a prune waits for a record on the
// same pairs and the reverse, while two records can hold their locks together.
constexpr const char* kLockThePairs = R"sql(
SELECT memory_key, next_position FROM npc_recall_pairs
WHERE memory_key IN (SELECT memory_key FROM npc_recall_pair_ids WHERE player_id = $1)
ORDER BY memory_key COLLATE "C" FOR UPDATE)sql";

// A pair may have no row here: it is then read as a default MemoryView(), and write_player deletes
// the row of a view that is_everything() instead of storing it.
constexpr const char* kViewsOfPlayer = R"sql(
SELECT memory_key, view FROM npc_recall_views
WHERE memory_key IN (SELECT memory_key FROM npc_recall_pair_ids WHERE player_id = $1))sql";

// $1: a JSON object of memory key to view text.
constexpr const char* kSetViews = R"sql(
INSERT INTO npc_recall_views (memory_key, view) SELECT key, value FROM json_each_text($1::json)
ON CONFLICT (memory_key) DO UPDATE SET view = EXCLUDED.view)sql";

// Recording a name again replaces its time and counts in place. The views kept under the name are
// rows of another table, which this statement leaves as they are, so its callers delete them next.
constexpr const char* kKeepCheckpoint = R"sql(
INSERT INTO npc_recall_checkpoints (player_id, name, created_at, pairs, memories) VALUES ($1, $2, $3, $4, $5)
ON CONFLICT (player_id, name) DO UPDATE
SET created_at = EXCLUDED.created_at, pairs = EXCLUDED.pairs, memories = EXCLUDED.memories)sql";

// $3: a JSON object of memory key to view text.
constexpr const char* kKeepCheckpointViews = R"sql(
INSERT INTO npc_recall_checkpoint_views (player_id, name, memory_key, view)
SELECT $1, $2, key, value FROM json_each_text($3::json))sql";

// As kSetViews and kKeepCheckpointViews, for the pairs held here only.
constexpr const char* kCopyViews = R"sql(
INSERT INTO npc_recall_views (memory_key, view) SELECT j.key, j.value FROM json_each_text($1::json) j
WHERE EXISTS (SELECT 1 FROM npc_recall_pairs p WHERE p.memory_key = j.key)
ON CONFLICT (memory_key) DO UPDATE SET view = EXCLUDED.view)sql";
// The parameters are numbered as in kKeepCheckpointViews, so that write_checkpoint can run either
// statement.
constexpr const char* kCopyCheckpointViews = R"sql(
INSERT INTO npc_recall_checkpoint_views (player_id, name, memory_key, view)
SELECT $1, $2, j.key, j.value FROM json_each_text($3::json) j
WHERE EXISTS (SELECT 1 FROM npc_recall_pairs p WHERE p.memory_key = j.key))sql";

// Tombstones: the positions stay taken, nothing of the memory is kept.
constexpr const char* kPrune = R"sql(
UPDATE npc_recall_memories SET page_content = '', metadata = '{}', embedding = ''
WHERE memory_key = $1 AND position >= $2 AND position < $3 AND octet_length(embedding) > 0)sql";

// Open stores of the pair (in any instance) see the count change and read its rows again.
constexpr const char* kCountPruning = R"sql(
INSERT INTO npc_recall_views (memory_key, view, pruned) VALUES ($1, $2, 1)
ON CONFLICT (memory_key) DO UPDATE SET pruned = npc_recall_views.pruned + 1)sql";

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Turns the parser's std::invalid_argument into a StoreError naming the pair, so a damaged row
// stops the operation instead of passing for a default view.
MemoryView read_view(std::string_view text, std::string_view memory_key) {
  try {
    return MemoryView::parse(text);
  } catch (const std::invalid_argument& e) {
    throw StoreError("the pair " + in_quotes(memory_key) + " has an unreadable view: " + e.what());
  }
}

// The sign is checked before the cast, because -1 cast to std::size_t would become the largest
// count there is.
std::size_t count_of(const PgResult& rows, int row, int column) {
  const std::int64_t value = rows.integer(row, column);
  if (value < 0) throw StoreError("the database holds a negative count");
  return static_cast<std::size_t>(value);
}

// The memories a closed view holds.
std::size_t held_by(const MemoryView& closed) {
  // Ranges are half-open: [0,3) and [5,9) hold 3 + 4 = 7 memories. The sum means something only
  // when each range has a real end, hence the need for a closed view.
  std::size_t count = 0;
  for (const PositionRange& range : closed.ranges()) count += range.end - range.begin;
  return count;
}

// Writes `checkpoint` of `player_id` as it is kept elsewhere, replacing one of its name; its
// views go in through `insert_views` ($1 player, $2 name, $3 a JSON object of key to view).
void write_checkpoint(PgConnection& db, const std::string& player_id, const KeptCheckpoint& checkpoint,
                      const char* insert_views) {
  // The counts are worked out again from the views, since a KeptCheckpoint carries only its name,
  // time and views.
  Json views = Json::object();
  std::size_t memories = 0;
  for (const auto& [key, view] : checkpoint.views) {
    views[key] = view.text();
    memories += held_by(view);
  }
  // The texts stay in named strings until the last exec, so the parameters remain valid even if a
  // PgParam only refers to its text.
  const std::string pairs_text = std::to_string(checkpoint.views.size());
  const std::string memories_text = std::to_string(memories);
  const std::string views_json = views.dump();
  const PgParam player = PgParam::text(player_id);
  const PgParam name = PgParam::text(checkpoint.name);
  db.exec("cannot write the checkpoint", kKeepCheckpoint,
          {player, name, PgParam::text(checkpoint.created_at), PgParam::text(pairs_text), PgParam::text(memories_text)});
  // Comes after the upsert, whose row lock makes a second writer of the same name wait until this
  // one has committed. Without the delete, views of the replaced checkpoint would stay beside the
  // new ones or clash with them.
  db.exec("cannot write the checkpoint", "DELETE FROM npc_recall_checkpoint_views WHERE player_id = $1 AND name = $2",
          {player, name});
  db.exec("cannot write the checkpoint", insert_views, {player, name, PgParam::text(views_json)});
}

// One pair of a player, its row locked.
struct LockedPair {
  std::string memory_key;
  std::size_t stored = 0;  // the next position
  MemoryView view;
};

// Needs an open transaction, or the locks would end with their statement. `lock` is one of the two
// locking queries above, and the result keeps its key order. Locks and views are read by two
// statements on purpose: at the default isolation level each statement sees what was committed
// when it began, so the second sees the views left by whoever held the locks before. One joined
// query could pair a new position with an old view.
std::vector<LockedPair> lock_pairs(PgConnection& db, const std::string& player_id, const char* lock) {
  const PgResult rows = db.exec("cannot lock the player's pairs", lock, {PgParam::text(player_id)});
  std::vector<LockedPair> pairs;
  for (int row = 0; row < rows.rows(); ++row)
    pairs.push_back(LockedPair{std::string(rows.bytes(row, 0)), count_of(rows, row, 1), MemoryView()});
  // Read once the rows are locked: no view of them can change until the commit.
  const PgResult views = db.exec("cannot read the pairs' views", kViewsOfPlayer, {PgParam::text(player_id)});
  // Only locked pairs are looked up in this map, so a view whose pair was not among the locked
  // rows is ignored, and a locked pair without a view row keeps its default view.
  std::map<std::string, MemoryView, std::less<>> by_key;
  for (int row = 0; row < views.rows(); ++row)
    by_key.emplace(std::string(views.bytes(row, 0)), read_view(views.bytes(row, 1), views.bytes(row, 0)));
  for (LockedPair& pair : pairs)
    if (const auto found = by_key.find(pair.memory_key); found != by_key.end()) pair.view = found->second;
  return pairs;
}

// The views each checkpoint of `rows` (memory key, view) keeps, united by key.
std::map<std::string, MemoryView, std::less<>> views_by_key(const PgResult& rows, bool unite) {
  std::map<std::string, MemoryView, std::less<>> by_key;
  for (int row = 0; row < rows.rows(); ++row) {
    const std::string key(rows.bytes(row, 0));
    const MemoryView view = read_view(rows.bytes(row, 1), key);
    // With `unite`, a key kept by several checkpoints gets the union: positions 0 to 2 in one and
    // 2 to 5 in another give 0 to 5. Without it the first row of a key stands, which suits the
    // rows of a single checkpoint, where a key comes once.
    const auto [at, made] = by_key.try_emplace(key, view);
    if (!made && unite) at->second = at->second.united(view);
  }
  return by_key;
}

// The ranges below `size` that `view` leaves out.
std::vector<PositionRange> outside(const MemoryView& view, std::size_t size) {
  // `from` is the first position not yet accounted for. With size 10 and spans [2,4) and [6,8),
  // the gaps are [0,2), [4,6) and [8,10); a view with no spans gives [0,10). This relies on the
  // spans coming in ascending order and ending at `size` at the latest.
  std::vector<PositionRange> gaps;
  std::size_t from = 0;
  for (const PositionRange& span : view.spans_below(size)) {
    // Strictly greater, so that a span starting at 0, or right where the last one ended, yields no
    // empty gap.
    if (span.begin > from) gaps.push_back({from, span.begin});
    from = span.end;
  }
  if (from < size) gaps.push_back({from, size});
  return gaps;
}

// Never a null pointer, which libpq would send as SQL NULL: a pruned memory's embedding is
// empty, not missing.
std::string_view bytes_of(std::span<const float> values) {
  if (values.empty()) return std::string_view("", 0);
  // The floats go out in the machine's own byte order and read_player copies them back unchanged,
  // so every machine sharing the database must lay out floats alike.
  return std::string_view(reinterpret_cast<const char*>(values.data()), values.size_bytes());
}

// A pair's memories inserted a batch of rows a statement.
void insert_memories(PgConnection& db, const KeptPair& pair) {
  // A full batch takes 1 + 4 * 256 = 1025 parameters, well below the 65535 that PostgreSQL's
  // protocol can number in one statement.
  constexpr std::size_t kRowsPerStatement = 256;
  const std::vector<KeptMemory>& memories = pair.memories;
  for (std::size_t first = 0; first < memories.size(); first += kRowsPerStatement) {
    const std::size_t end = std::min(memories.size(), first + kRowsPerStatement);
    std::string sql = "INSERT INTO npc_recall_memories (memory_key, position, page_content, metadata, embedding) VALUES ";
    std::vector<std::string> positions;
    // Reserved so the strings never move while `params` is built: a reallocation would leave a
    // parameter that refers to a short string's characters dangling.
    positions.reserve(end - first);
    std::vector<PgParam> params{PgParam::text(pair.memory_key)};
    for (std::size_t i = first; i < end; ++i) {
      // $1 is the memory key shared by all rows, and each row adds four parameters: the first row
      // of a batch uses $2 to $5 (params holds 1, so n is 2), the next $6 to $9.
      const std::size_t n = params.size() + 1;
      if (i != first) sql += ',';
      sql += "($1,$" + std::to_string(n) + ",$" + std::to_string(n + 1) + ",$" + std::to_string(n + 2) + ",$" +
             std::to_string(n + 3) + ')';
      // A memory's index is its position, so positions run from 0 without holes across the
      // batches, as read_player demands and as the views' ranges assume.
      positions.push_back(std::to_string(i));
      const KeptMemory& memory = memories[i];
      params.push_back(PgParam::text(positions.back()));
      params.push_back(PgParam{memory.page_content, true});
      params.push_back(PgParam::text(memory.metadata_json));
      params.push_back(PgParam{bytes_of(memory.embedding), true});
    }
    db.exec("cannot store the player's memories", sql.c_str(), params);
  }
}

// Refuses a state this backend must not write, before anything is written.
void check_state(const PlayerState& state, const std::string& embedding_model) {
  if (state.embedding_model != embedding_model) {
    throw StoreError("the player's memories were embedded with the model " + in_quotes(state.embedding_model) +
                     ", not " + in_quotes(embedding_model) + "; vectors of different models are never mixed");
  }
  // Filled while the pairs are checked, then used by the last loop to look up the checkpoints'
  // keys.
  std::set<std::string, std::less<>> keys;
  for (const KeptPair& pair : state.pairs) {
    if (pair.memory_key.empty() || !keys.insert(pair.memory_key).second)
      throw StoreError("the player's pairs name the key " + in_quotes(pair.memory_key) + " twice or empty");
    // Applies even when all of the pair's memories are pruned and no vector is left to measure.
    if (!pair.memories.empty() && state.dimension == 0)
      throw StoreError("the pair " + in_quotes(pair.memory_key) + " holds memories, but the player's state names no dimension");
    for (std::size_t i = 0; i < pair.memories.size(); ++i) {
      const KeptMemory& memory = pair.memories[i];
      const std::string where = "memory " + std::to_string(i) + " of the pair " + in_quotes(pair.memory_key);
      if (memory.embedding.empty()) continue;  // pruned
      if (memory.embedding.size() != state.dimension)
        throw StoreError(where + " has " + std::to_string(memory.embedding.size()) + " dimensions, not " +
                         std::to_string(state.dimension));
      try {
        // Called for its checks alone; the result is dropped. What it or the parser throws is
        // thrown again with the memory's position and pair added.
        checked_metadata_json(MemoryDoc{memory.page_content, Json::parse(memory.metadata_json)}, memory.embedding);
      } catch (const Json::exception& e) {
        throw StoreError(where + " has unreadable metadata: " + e.what());
      } catch (const StoreError& e) {
        throw StoreError(where + ": " + e.what());
      }
    }
  }
  // write_player inserts checkpoint views without testing that their pairs exist, so a key the
  // state does not hold has to be refused here.
  for (const KeptCheckpoint& checkpoint : state.checkpoints)
    for (const auto& [key, view] : checkpoint.views)
      if (!keys.contains(key))
        throw StoreError("the checkpoint " + in_quotes(checkpoint.name) + " keeps the pair " + in_quotes(key) +
                         ", which the player's memories do not hold");
}

}  // namespace

// `embedding_model` is what read_player and write_player hold the pairs to; the other methods work
// on positions and views and do not look at it.
PostgresCheckpointBook::PostgresCheckpointBook(std::shared_ptr<PgPool> pool, std::string embedding_model)
    : pool_(std::move(pool)), embedding_model_(std::move(embedding_model)) {}

// Takes no lock: the result is a copy of the view as this one statement found it, and a later
// restore does not change it.
std::shared_ptr<const MemoryView> PostgresCheckpointBook::view_of(const std::string& memory_key) const {
  return pool_->with_connection([&](PgConnection& db) {
    const PgResult rows = db.exec("cannot read the pair's view", "SELECT view FROM npc_recall_views WHERE memory_key = $1",
                                  {PgParam::text(memory_key)});
    return std::make_shared<const MemoryView>(rows.rows() == 0 ? MemoryView() : read_view(rows.bytes(0, 0), memory_key));
  });
}

// Replaces an earlier checkpoint of the same name. A player without pairs gets a checkpoint of 0
// pairs and 0 memories, since the empty JSON object inserts no view rows.
CheckpointBook::Checkpoint PostgresCheckpointBook::record(const std::string& player_id, const std::string& name) {
  return pool_->with_connection([&](PgConnection& db) {
    PgTransaction transaction(db);
    // Shared locks: adds to these pairs wait, those acknowledged before are all counted.
    const std::vector<LockedPair> pairs = lock_pairs(db, player_id, kShareThePairs);
    Checkpoint checkpoint{name, now_timestamp(), pairs.size(), 0};
    Json views = Json::object();
    for (const LockedPair& pair : pairs) {
      // Closing the view at the next position keeps later adds out of the checkpoint: a view
      // without end over a pair with 10 stored memories becomes [0,10) and counts 10. Positions
      // already hidden stay hidden and are not counted.
      const MemoryView kept = pair.view.closed_at(pair.stored);
      checkpoint.memories += held_by(kept);
      views[pair.memory_key] = kept.text();
    }
    const std::string pairs_text = std::to_string(checkpoint.pairs);
    const std::string memories_text = std::to_string(checkpoint.memories);
    const std::string views_json = views.dump();
    // The upsert comes before the views are replaced, because its row lock is what keeps two
    // records of the same name, both holding only shared pair locks, from mixing their views.
    db.exec("cannot record the checkpoint", kKeepCheckpoint,
            {PgParam::text(player_id), PgParam::text(name), PgParam::text(checkpoint.created_at),
             PgParam::text(pairs_text), PgParam::text(memories_text)});
    db.exec("cannot record the checkpoint", "DELETE FROM npc_recall_checkpoint_views WHERE player_id = $1 AND name = $2",
            {PgParam::text(player_id), PgParam::text(name)});
    db.exec("cannot record the checkpoint", kKeepCheckpointViews,
            {PgParam::text(player_id), PgParam::text(name), PgParam::text(views_json)});
    transaction.commit();
    return checkpoint;
  });
}

// The counts are those stored when each checkpoint was written, not recounted. The "C" collation
// orders names by their bytes, whatever the database's locale.
std::vector<CheckpointBook::Checkpoint> PostgresCheckpointBook::list(const std::string& player_id) const {
  return pool_->with_connection([&](PgConnection& db) {
    const PgResult rows = db.exec("cannot list the checkpoints",
                                  "SELECT name, created_at, pairs, memories FROM npc_recall_checkpoints "
                                  "WHERE player_id = $1 ORDER BY name COLLATE \"C\"",
                                  {PgParam::text(player_id)});
    std::vector<Checkpoint> checkpoints;
    for (int row = 0; row < rows.rows(); ++row)
      checkpoints.push_back(Checkpoint{std::string(rows.bytes(row, 0)), std::string(rows.bytes(row, 1)),
                                       count_of(rows, row, 2), count_of(rows, row, 3)});
    return checkpoints;
  });
}

// Returns false when the player has no checkpoint of that name, as the delete then affects no row.
// The pairs' current views are not changed.
bool PostgresCheckpointBook::forget(const std::string& player_id, const std::string& name) {
  return pool_->with_connection([&](PgConnection& db) {
    return db.exec("cannot forget the checkpoint", "DELETE FROM npc_recall_checkpoints WHERE player_id = $1 AND name = $2",
                   {PgParam::text(player_id), PgParam::text(name)}).affected() == 1;
  });
}

// Sets the view of each of the player's pairs, including pairs made after the checkpoint. Memories
// added since are hidden, not deleted, so a checkpoint that reaches them can still bring them back
// until they are pruned. Returns an empty optional, changing nothing, when the name is unknown.
std::optional<CheckpointBook::Checkpoint> PostgresCheckpointBook::restore(const std::string& player_id,
                                                                         const std::string& name) {
  return pool_->with_connection([&](PgConnection& db) -> std::optional<Checkpoint> {
    PgTransaction transaction(db);
    // Alone: no add to these pairs commits until the views are set, so each new view opens at
    // the first position not yet given out.
    const std::vector<LockedPair> pairs = lock_pairs(db, player_id, kLockThePairs);
    // FOR SHARE holds the checkpoint's row until the commit, so it cannot be replaced or forgotten
    // between this statement and the next, which reads its views.
    const PgResult found = db.exec("cannot read the checkpoint",
                                   "SELECT created_at, pairs, memories FROM npc_recall_checkpoints "
                                   "WHERE player_id = $1 AND name = $2 FOR SHARE",
                                   {PgParam::text(player_id), PgParam::text(name)});
    if (found.rows() == 0) return std::nullopt;
    const auto kept = views_by_key(db.exec("cannot read the checkpoint",
                                           "SELECT memory_key, view FROM npc_recall_checkpoint_views "
                                           "WHERE player_id = $1 AND name = $2",
                                           {PgParam::text(player_id), PgParam::text(name)}),
                                   false);
    Json views = Json::object();
    for (const LockedPair& pair : pairs) {
      const auto at = kept.find(pair.memory_key);
      // With a kept view of [0,10) and 15 positions now stored, positions 10 to 14 go out of view
      // and those from 15 on will be seen. A pair the checkpoint does not know starts from
      // nothing(): with 4 stored, its old memories 0 to 3 are hidden and new ones show.
      views[pair.memory_key] = (at != kept.end() ? at->second : MemoryView::nothing()).reopened_at(pair.stored).text();
    }
    const std::string views_json = views.dump();
    db.exec("cannot set the pairs' views", kSetViews, {PgParam::text(views_json)});
    transaction.commit();
    // These are the time and counts of when the checkpoint was written; pairs made since are not
    // in them, though their views were set too.
    return Checkpoint{name, std::string(found.bytes(0, 0)), count_of(found, 0, 1), count_of(found, 0, 2)};
  });
}

// Counts only what this call emptied, and only the pairs where it emptied something. The emptied
// memories cannot be brought back by a restore.
CheckpointBook::Pruned PostgresCheckpointBook::prune(const std::string& player_id) {
  return pool_->with_connection([&](PgConnection& db) {
    PgTransaction transaction(db);
    // Alone: no view changes and no checkpoint of these pairs is taken meanwhile.
    const std::vector<LockedPair> pairs = lock_pairs(db, player_id, kLockThePairs);
    // Selected by memory key, not by this player's checkpoints: two players whose joined ids agree
    // share one pair, and a checkpoint of either must protect its memories.
    const auto kept = views_by_key(db.exec("cannot read the checkpoints",
                                           "SELECT memory_key, view FROM npc_recall_checkpoint_views WHERE memory_key IN "
                                           "(SELECT memory_key FROM npc_recall_pair_ids WHERE player_id = $1)",
                                           {PgParam::text(player_id)}),
                                   true);
    Pruned pruned;
    for (const LockedPair& pair : pairs) {
      // The current view counts as much as the checkpoints do: a memory is emptied only when it
      // lies outside their union.
      MemoryView reached = pair.view;
      if (const auto at = kept.find(pair.memory_key); at != kept.end()) reached = reached.united(at->second);
      std::size_t emptied = 0;
      // With 15 positions stored, a current view of [0,5) and from 15 on, and a checkpoint of
      // [0,10), the only gap is [10,15). Stopping at the next position keeps positions not yet
      // given out from being treated as gaps.
      for (const PositionRange& gap : outside(reached, pair.stored)) {
        const std::string begin = std::to_string(gap.begin);
        const std::string end = std::to_string(gap.end);
        // kPrune passes over rows whose embedding is already empty, so a second prune of the same
        // gap adds 0.
        emptied += db.exec("cannot prune the pair's memories", kPrune,
                           {PgParam::text(pair.memory_key), PgParam::text(begin), PgParam::text(end)}).affected();
      }
      // Leaves the pruning count alone when no row changed, so open stores are not made to read
      // the pair again for nothing.
      if (emptied == 0) continue;
      pruned.memories += emptied;
      ++pruned.pairs;
      // Used only if the pair has no view row yet, since an existing row just has its count
      // raised. It must be the pair's own view: storing `reached` would bring memories that only a
      // checkpoint keeps into the current view.
      const std::string view = pair.view.text();
      db.exec("cannot count the pruning", kCountPruning, {PgParam::text(pair.memory_key), PgParam::text(view)});
    }
    transaction.commit();
    return pruned;
  });
}

// Works by key, so the pair leaves the checkpoints of every player that kept it. Those checkpoints
// stay, with the counts they were written with. One transaction removes both or neither.
void PostgresCheckpointBook::forget_pair(const std::string& memory_key) {
  pool_->with_connection([&](PgConnection& db) {
    PgTransaction transaction(db);
    db.exec("cannot forget the pair's view", "DELETE FROM npc_recall_views WHERE memory_key = $1",
            {PgParam::text(memory_key)});
    db.exec("cannot forget the pair's checkpoints", "DELETE FROM npc_recall_checkpoint_views WHERE memory_key = $1",
            {PgParam::text(memory_key)});
    transaction.commit();
  });
}

// Deletes by player across all names; the current views of the player's pairs are left, as
// forget_pair removes those by key.
void PostgresCheckpointBook::forget_player(const std::string& player_id) {
  pool_->with_connection([&](PgConnection& db) {
    db.exec("cannot forget the player's checkpoints", "DELETE FROM npc_recall_checkpoints WHERE player_id = $1",
            {PgParam::text(player_id)});
  });
}

// The first of each `checkpoints` entry is the player's id. Views of pairs not held here are
// passed over by the SQL. Rows are replaced, not added to, so copying the same book twice leaves
// the same views and checkpoints.
void PostgresCheckpointBook::copy_book(const std::vector<std::pair<std::string, MemoryView>>& views,
                                       const std::vector<std::pair<std::string, KeptCheckpoint>>& checkpoints) {
  Json view_texts = Json::object();
  for (const auto& [key, view] : views) view_texts[key] = view.text();
  const std::string views_json = view_texts.dump();
  pool_->with_connection([&](PgConnection& db) {
    PgTransaction transaction(db);
    db.exec("cannot copy the pairs' views", kCopyViews, {PgParam::text(views_json)});
    for (const auto& [player_id, checkpoint] : checkpoints)
      write_checkpoint(db, player_id, checkpoint, kCopyCheckpointViews);
    transaction.commit();
  });
}

// Returns the whole state or throws: a pair of another embedding model, mixed dimensions, a
// missing position or an embedding of the wrong size raises StoreError instead of giving a partial
// copy. An unknown player gives a state without pairs or checkpoints and dimension 0.
PlayerState PostgresCheckpointBook::read_player(const std::string& player_id) const {
  return pool_->with_connection([&](PgConnection& db) {
    PgTransaction transaction(db);
    // All the queries below then see one snapshot. Otherwise an add committed between reading
    // next_position and reading the memories would make the two disagree. PostgreSQL accepts this
    // setting only before the transaction's first query.
    db.exec("cannot read the player", "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
    PlayerState state;
    state.player_id = player_id;
    state.embedding_model = embedding_model_;
    // The LEFT JOIN keeps pairs that have no view row; their view column is null, and the pair
    // keeps its default view.
    const PgResult pairs = db.exec("cannot read the player's pairs",
                                   "SELECT i.memory_key, i.npc_id, p.embedding_model, p.dimension, p.next_position, v.view "
                                   "FROM npc_recall_pair_ids i JOIN npc_recall_pairs p ON p.memory_key = i.memory_key "
                                   "LEFT JOIN npc_recall_views v ON v.memory_key = i.memory_key "
                                   "WHERE i.player_id = $1 ORDER BY i.memory_key COLLATE \"C\"",
                                   {PgParam::text(player_id)});
    for (int row = 0; row < pairs.rows(); ++row) {
      KeptPair pair;
      pair.memory_key = pairs.bytes(row, 0);
      pair.ids = PairIds{player_id, std::string(pairs.bytes(row, 1))};
      const std::string where = "the pair " + in_quotes(pair.memory_key);
      if (pairs.bytes(row, 2) != embedding_model_)
        throw StoreError(where + " was made with the embedding model " + in_quotes(pairs.bytes(row, 2)) + ", not " +
                         in_quotes(embedding_model_));
      // 0 stands for a pair without a dimension of its own and agrees with any other. Pairs of
      // 768, 0 and 768 give 768, while a pair of 384 among them throws.
      const std::size_t dimension = count_of(pairs, row, 3);
      if (dimension != 0 && state.dimension != 0 && dimension != state.dimension)
        throw StoreError(where + " holds vectors of " + std::to_string(dimension) + " dimensions, another of the player's " +
                         std::to_string(state.dimension));
      if (dimension != 0) state.dimension = dimension;
      if (!pairs.is_null(row, 5)) pair.view = read_view(pairs.bytes(row, 5), pair.memory_key);
      const std::size_t stored = count_of(pairs, row, 4);
      const PgResult memories = db.exec("cannot read the pair's memories",
                                        "SELECT position, page_content, metadata, embedding FROM npc_recall_memories "
                                        "WHERE memory_key = $1 ORDER BY position",
                                        {PgParam::text(pair.memory_key)}, true);
      // This count and the position check in the loop together prove that the rows are exactly
      // positions 0 to stored - 1, so an index into `pair.memories` is the position the views
      // speak of.
      if (static_cast<std::size_t>(memories.rows()) != stored)
        throw StoreError(where + " holds " + std::to_string(memories.rows()) + " memories, not the " +
                         std::to_string(stored) + " it counts");
      pair.memories.reserve(stored);
      for (int m = 0; m < memories.rows(); ++m) {
        if (memories.binary_bigint(m, 0) != m)
          throw StoreError(where + " has no memory at position " + std::to_string(m));
        KeptMemory memory;
        memory.page_content = memories.bytes(m, 1);
        memory.metadata_json = memories.bytes(m, 2);
        const std::string_view blob = memories.bytes(m, 3);
        // With 4-byte floats and dimension 3, an embedding is either 12 bytes or, for a pruned
        // memory, empty.
        if (!blob.empty() && blob.size() != dimension * sizeof(float))
          throw StoreError(where + " has a " + std::to_string(blob.size()) + "-byte embedding at position " +
                           std::to_string(m));
        // The bytes are copied rather than read in place, since the result's buffer need not be
        // aligned for floats.
        memory.embedding.resize(blob.size() / sizeof(float));
        if (!blob.empty()) std::memcpy(memory.embedding.data(), blob.data(), blob.size());  // a pruned row has none
        pair.memories.push_back(std::move(memory));
      }
      state.pairs.push_back(std::move(pair));
    }
    const PgResult checkpoints = db.exec("cannot read the player's checkpoints",
                                         "SELECT name, created_at FROM npc_recall_checkpoints WHERE player_id = $1 "
                                         "ORDER BY name COLLATE \"C\"",
                                         {PgParam::text(player_id)});
    // Maps a name to its index in `state.checkpoints`, not to a pointer, because that vector still
    // grows while the map is filled.
    std::map<std::string, std::size_t, std::less<>> at_name;
    for (int row = 0; row < checkpoints.rows(); ++row) {
      at_name.emplace(std::string(checkpoints.bytes(row, 0)), state.checkpoints.size());
      state.checkpoints.push_back(KeptCheckpoint{std::string(checkpoints.bytes(row, 0)),
                                                 std::string(checkpoints.bytes(row, 1)), {}});
    }
    const PgResult views = db.exec("cannot read the player's checkpoints",
                                   "SELECT name, memory_key, view FROM npc_recall_checkpoint_views WHERE player_id = $1 "
                                   "ORDER BY name COLLATE \"C\", memory_key COLLATE \"C\"",
                                   {PgParam::text(player_id)});
    for (int row = 0; row < views.rows(); ++row) {
      const auto at = at_name.find(views.bytes(row, 0));
      if (at == at_name.end()) continue;
      state.checkpoints[at->second].views.emplace_back(std::string(views.bytes(row, 1)),
                                                       read_view(views.bytes(row, 2), views.bytes(row, 1)));
    }
    transaction.commit();
    return state;
  });
}

// Writes all of the state or none of it. The state is checked before a connection is taken, and a
// player who already has memories or checkpoints is refused with PlayerAlreadyStored, never
// merged. Pairs recorded here without any memory do not stand in the way.
void PostgresCheckpointBook::write_player(const PlayerState& state) {
  check_state(state, embedding_model_);
  std::vector<const KeptPair*> in_key_order;
  for (const KeptPair& pair : state.pairs) in_key_order.push_back(&pair);
  // std::string compares bytes as unsigned values, which is the order of COLLATE "C" in the
  // locking queries. Taking pair locks in that same order keeps this transaction and theirs from
  // deadlocking.
  std::sort(in_key_order.begin(), in_key_order.end(),
            [](const KeptPair* a, const KeptPair* b) { return a->memory_key < b->memory_key; });
  const PgParam player = PgParam::text(state.player_id);
  pool_->with_connection([&](PgConnection& db) {
    PgTransaction transaction(db);
    // An early look, without locks; memories added after it are caught by the next_position check
    // on each locked pair below.
    if (db.exec("cannot read the player's pairs",
                "SELECT 1 FROM npc_recall_pair_ids i JOIN npc_recall_pairs p ON p.memory_key = i.memory_key "
                "WHERE i.player_id = $1 AND p.next_position > 0 "
                "UNION ALL SELECT 1 FROM npc_recall_checkpoints WHERE player_id = $1 LIMIT 1",
                {player}).rows() != 0)
      throw PlayerAlreadyStored("the player " + in_quotes(state.player_id) + " already has memories or checkpoints here");
    for (const KeptPair* pair : in_key_order) {
      const PgParam key = PgParam::text(pair->memory_key);
      // Whether the pair is new or was there empty, the next statement finds a row to lock. DO
      // NOTHING does not lock an existing row, so another transaction may still delete it in
      // between, which the row count check catches.
      db.exec("cannot create the pair",
              "INSERT INTO npc_recall_pairs (memory_key, embedding_model, pairs_complete) VALUES ($1, $2, true) "
              "ON CONFLICT (memory_key) DO NOTHING",
              {key, PgParam::text(embedding_model_)});
      const PgResult row = db.exec("cannot lock the pair",
                                   "SELECT embedding_model, next_position FROM npc_recall_pairs WHERE memory_key = $1 "
                                   "FOR UPDATE",
                                   {key});
      if (row.rows() != 1) throw StoreError("the pair " + in_quotes(pair->memory_key) + " was erased while it was written");
      if (row.bytes(0, 0) != embedding_model_)
        throw StoreError("the pair " + in_quotes(pair->memory_key) + " here was made with the embedding model " +
                         in_quotes(row.bytes(0, 0)) + ", not " + in_quotes(embedding_model_));
      // The state's views and checkpoints count positions from 0, so its memories cannot be put
      // after existing ones. This also refuses a pair already filled by another player whose
      // joined ids give the same key.
      if (row.integer(0, 1) != 0)
        throw PlayerAlreadyStored("the pair " + in_quotes(pair->memory_key) + " already has memories here");
      const std::string stored = std::to_string(pair->memories.size());
      // A pair without memories is stored with dimension 0, whatever the other pairs have, which
      // read_player takes as undecided.
      const std::string dimension = std::to_string(pair->memories.empty() ? 0 : state.dimension);
      // Must equal the number of rows insert_memories writes, pruned ones included: the next add
      // starts at this position, and read_player compares the two.
      db.exec("cannot take the positions", "UPDATE npc_recall_pairs SET next_position = $2, dimension = $3 WHERE memory_key = $1",
              {key, PgParam::text(stored), PgParam::text(dimension)});
      db.exec("cannot record the pair",
              "INSERT INTO npc_recall_pair_ids (memory_key, player_id, npc_id) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
              {key, PgParam::text(pair->ids.player_id), PgParam::text(pair->ids.npc_id)});
      insert_memories(db, *pair);
      if (pair->view.is_everything()) {
        // Removes a row that a pair already here may have had, which would otherwise go on hiding
        // some of the new memories.
        db.exec("cannot set the pair's view", "DELETE FROM npc_recall_views WHERE memory_key = $1", {key});
      } else {
        const std::string view = Json::object({{pair->memory_key, pair->view.text()}}).dump();
        db.exec("cannot set the pair's view", kSetViews, {PgParam::text(view)});
      }
    }
    // Written last, once every pair exists; check_state has made sure that each key they name is
    // one of those pairs.
    for (const KeptCheckpoint& checkpoint : state.checkpoints)
      write_checkpoint(db, state.player_id, checkpoint, kKeepCheckpointViews);
    transaction.commit();
  });
}

}  // namespace npc
