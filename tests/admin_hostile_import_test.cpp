// npc-recall-admin import-sqlite of store files changed behind the service's back: a store
// whose rows break its own layout, a newer layout, a cut-off file, a database of another
// application. Each is refused with its reason and nothing of it reaches the database; the
// sound pair beside them is copied whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "clients/store/postgres/postgres_catalogue.hpp"
#include "clients/store/sqlite/sqlite_vector_store.hpp"
#include "clients/store/sqlite/store_file.hpp"
#include "sqlite_script.hpp"
#include "import_sqlite.hpp"
#include "postgres_server.hpp"

namespace npc {
namespace {

namespace fs = std::filesystem;
// The stores, the catalogue and the import all get this same name, so a differing model can't be
// the reason a store is refused here.
constexpr const char* kModel = "fake-embedding-1";

using testing::run_sql;

TEST(HostileImport, EachStoreThatBreaksItsLayoutIsRefusedAndTheSoundOneCopied) {
  std::string pattern = (fs::temp_directory_path() / "npc-hostile-import-XXXXXX").string();
  // mkdtemp replaces the X's inside the string itself, so root can only be taken from pattern
  // after this call.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  // A sound store of two memories at `key`.
  auto make_store = [&](const std::string& key) {
    fs::create_directories(root / key);
    // The handle is local to the lambda and is released on return, before the caller changes the
    // file underneath it.
    auto store = SqliteVectorStore::open(root / key, key, kModel);
    // Both vectors have two dimensions, and the cases depend on it: short_vector leaves row 2 with
    // four bytes, enough for one float, and two_dimensions makes the collection claim 3.
    store->add_embedded(MemoryDoc{"one", Json{{"speaker", "player"}}}, {1.0f, 0.0f});
    store->add_embedded(MemoryDoc{"two", Json{{"speaker", "player"}}}, {0.0f, 1.0f});
    return StoreFile::in(root / key);
  };
  struct Case {
    std::string key;
    std::function<void(const fs::path& file)> mislead;  // given the sound store's file
  };
  // Each case damages a store of its own in one way, so a refusal can be traced to that damage.
  // The key is also the directory name and must be unique.
  const std::vector<Case> cases = {
      {"short_vector", [](const fs::path& f) { run_sql(f, "UPDATE memories SET embedding = x'0000803f' WHERE id = 2"); }},
      {"no_vector", [](const fs::path& f) { run_sql(f, "UPDATE memories SET embedding = x'' WHERE id = 1"); }},
      {"metadata_text", [](const fs::path& f) { run_sql(f, "UPDATE memories SET metadata = 'not json' WHERE id = 1"); }},
      {"metadata_array", [](const fs::path& f) { run_sql(f, "UPDATE memories SET metadata = '[1,2]' WHERE id = 2"); }},
      {"newer_layout", [](const fs::path& f) { run_sql(f, "PRAGMA user_version = 99"); }},
      {"no_collection", [](const fs::path& f) { run_sql(f, "DELETE FROM collection"); }},
      {"two_dimensions", [](const fs::path& f) { run_sql(f, "UPDATE collection SET dimension = 3"); }},
      {"cut_short", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
      {"other_application",
       [](const fs::path& f) {
         // The sound store already has a memories table, so without this removal the CREATE TABLE
         // below would fail.
         fs::remove(f);
         run_sql(f, "CREATE TABLE memories (anything); INSERT INTO memories VALUES (1);");
       }},
  };
  make_store("ann_smith");
  for (const Case& c : cases) c.mislead(make_store(c.key));

  testing::PostgresServer server;
  PostgresCatalogue database(server.fresh_database(), kModel);
  database.prepare();
  const admin::ImportReport report = admin::import_sqlite(root, database, kModel);

  std::vector<std::string> imported;
  // Joining key and count, as in "ann_smith:2", lets one comparison check both which stores were
  // imported and how much was copied.
  for (const auto& store : report.imported) imported.push_back(store.memory_key + ":" + std::to_string(store.copied));
  std::vector<std::string> refused;
  for (const auto& store : report.refused) refused.push_back(store.memory_key);
  std::vector<std::string> expected_refused;
  for (const Case& c : cases) expected_refused.push_back(c.key);
  // Sorting both lists keeps the order of the report out of the comparison, while a missing, extra
  // or repeated key still fails it.
  std::sort(refused.begin(), refused.end());
  std::sort(expected_refused.begin(), expected_refused.end());
  EXPECT_EQ(imported, std::vector<std::string>{"ann_smith:2"});
  EXPECT_EQ(refused, expected_refused);
  for (const auto& store : report.refused) EXPECT_FALSE(store.reason.empty()) << store.memory_key;
  // In short_vector and metadata_array only row 2 is bad, so a copy that stopped there could
  // already have written row 1. Finding the pair unknown rules out such a partial import.
  for (const Case& c : cases)
    EXPECT_EQ(database.find(c.key), StoreCatalogue::PairState::unknown) << c.key << " reached the database";
  EXPECT_EQ(database.summarize("ann_smith").count, 2u);

  // With an error_code, remove_all reports a failed cleanup there instead of throwing, so
  // leftovers don't fail the test.
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace npc
