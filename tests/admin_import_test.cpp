// Tests of npc-recall-admin's import of SQLite stores into the shared database: the service's
// own stores copied, run again without doubling, refusals reported, and the dialogue routes
// answering the same from the database afterwards.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clients/store/postgres/pg_connection.hpp"
#include "clients/store/postgres/postgres_catalogue.hpp"
#include "clients/store/sqlite/store_file.hpp"
#include "import_sqlite.hpp"
#include "service_fixture.hpp"

namespace npc::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The service runs on SQLite first; the database is a fresh one of a server of the test's own.
class ImportSqlite : public ServiceFixture {
 protected:
  // Stops serving and serves again on the database, as the program restarted with
  // NPC_RECALL_DATABASE_URL set would.
  void restart_on_database() {
    Settings settings;
    settings.database_url = conninfo_;
    serve_anew(settings);
  }

  admin::ImportReport import() {
    PostgresCatalogue database(conninfo_, model());
    database.prepare();
    return admin::import_sqlite("vector_stores", database, model());
  }

  static std::string model() { return NPCChatRouter::embedding_fn().model(); }

  PostgresServer pg_;
  std::string conninfo_ = pg_.fresh_database();
};

// Whole answers of the routes that read memories: the reply of a turn that saves nothing,
// and the inspector's pages of memories (text, metadata with its order, positions).
std::vector<std::string> answers(unsigned short port) {
  std::vector<std::string> out;
  for (const auto& [player, npc] : std::vector<std::pair<std::string, std::string>>{{"ann", "mara"}, {"bo_b", "mara"}}) {
    for (const std::string line : {"Where is the old mill?", "Do you remember the key?"}) {
      out.push_back(post_json(port, "/prompt/" + player + "/" + npc, ImportSqlite::prompt_body(line, false)).body);
    }
    out.push_back(send_request(port, "GET", "/api/pairs/" + player + "/" + npc + "/memories?limit=3").body);
  }
  out.push_back(send_request(port, "GET", "/api/pairs?limit=10").body);
  return out;
}

TEST_F(ImportSqlite, CopiesEveryPairOnceAndTheRoutesAnswerTheSameFromTheDatabase) {
  for (const std::string line : {"I found a rusty key.", "The mill burned down.", "My sister is Ilse."}) {
    ASSERT_EQ(post("/save/ann/mara", save_body(line)).status, 200);
    ASSERT_EQ(post("/chat/bo_b/mara", chat_body(line)).status, 200);  // the reply is saved too
  }
  ASSERT_EQ(post("/prompt/cy/mara", prompt_body("hello", false)).status, 200);  // a pair without memories
  const std::vector<std::string> on_sqlite = answers(port_);

  const admin::ImportReport first = import();
  EXPECT_TRUE(first.refused.empty());
  const auto copied = [](const admin::ImportReport& report) {
    std::vector<std::pair<std::string, std::size_t>> out;
    for (const auto& pair : report.imported) out.emplace_back(pair.memory_key, pair.copied);
    return out;
  };
  using Copied = std::vector<std::pair<std::string, std::size_t>>;
  // The pair that only asked has a store with its ids and no memories: it is listed, so it is copied.
  EXPECT_EQ(copied(first), (Copied{{"ann_mara", 3}, {"bo_b_mara", 6}, {"cy_mara", 0}}));

  // Run again, and again after one more save: only what lies past the database's rows is copied.
  const admin::ImportReport second = import();
  for (const auto& pair : second.imported) {
    SCOPED_TRACE(pair.memory_key);
    EXPECT_EQ(pair.copied, 0u);
    EXPECT_EQ(pair.held_before, pair.in_store);
  }
  ASSERT_EQ(post("/save/ann/mara", save_body("The bridge is out.")).status, 200);
  const std::vector<std::string> after_save = answers(port_);
  const admin::ImportReport third = import();
  EXPECT_EQ(copied(third), (Copied{{"ann_mara", 1}, {"bo_b_mara", 0}, {"cy_mara", 0}}));
  EXPECT_EQ(third.imported[0].held_before, 3u);
  EXPECT_NE(on_sqlite, after_save);  // the comparison below sees a memory's worth of difference

  restart_on_database();
  EXPECT_EQ(answers(port_), after_save);
  EXPECT_EQ(NPCChatRouter::vector_stores().catalogue().pairs_of("bo_b_mara"),
            (PairRecord{{PairIds{"bo_b", "mara"}}, true}));
}

// A root whose player returned to a checkpoint and pruned is copied with its views, its
// checkpoints and its pruned memories (one pair pruned whole): the database answers the same
// recalls and returns to the same checkpoints.
TEST_F(ImportSqlite, CarriesViewsCheckpointsAndPrunedMemories) {
  const auto checkpoint_call = [&](const std::string& path) {
    const TestReply reply = send_request(port_, "POST", "/api/players/ann/checkpoints/" + path);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
  };
  ASSERT_EQ(post("/save/ann/mara", save_body("I found a rusty key.")).status, 200);
  checkpoint_call("slot-a");
  ASSERT_EQ(post("/save/ann/mara", save_body("I lost the key again.")).status, 200);
  ASSERT_EQ(post("/save/ann/ilse", save_body("Ilse, before the return.")).status, 200);  // made after slot-a
  checkpoint_call("slot-a/restore");
  ASSERT_EQ(post("/save/ann/mara", save_body("The mill burned down.")).status, 200);
  checkpoint_call("prune");
  checkpoint_call("slot-c");
  const auto recalls = [&] {
    std::vector<std::string> out;
    for (const std::string npc : {"mara", "ilse"}) {
      out.push_back(send_request(port_, "GET", "/api/pairs/ann/" + npc + "/memories?limit=10").body);
      out.push_back(send_request(port_, "GET", "/api/pairs/ann/" + npc + "/search?q=key").body);
    }
    out.push_back(send_request(port_, "GET", "/api/players/ann/checkpoints").body);
    return out;
  };
  const std::vector<std::string> on_sqlite = recalls();

  const admin::ImportReport report = import();
  EXPECT_TRUE(report.refused.empty()) << report.refused.front().reason;
  EXPECT_EQ(report.views, 2u);
  EXPECT_EQ(report.checkpoints, 2u);
  restart_on_database();
  EXPECT_EQ(recalls(), on_sqlite);
  checkpoint_call("slot-a/restore");
  const TestReply mara = send_request(port_, "GET", "/api/pairs/ann/mara/memories?limit=10");
  EXPECT_THAT(mara.body, HasSubstr("rusty key"));
  EXPECT_THAT(mara.body, ::testing::Not(HasSubstr("burned")));
}

// Each store that cannot be copied is named with its reason, left as it was in the database,
// and the others are copied all the same.
TEST_F(ImportSqlite, RefusesStoresItCannotCopyAndCopiesTheRest) {
  ASSERT_EQ(post("/save/ann/mara", save_body("kept")).status, 200);
  struct Case {
    std::string key;
    std::function<void(const std::string& conninfo)> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"other_model",
       [](const std::string&) {
         fs::create_directories(pair_dir("other_model"));
         SqliteVectorStore::open(pair_dir("other_model"), "other_model", "another-model")
             ->add_embedded(MemoryDoc{"x", Json::object()}, {1.0f, 0.0f});
       },
       "\"another-model\""},
      {"not_store",
       [](const std::string&) {
         fs::create_directories(pair_dir("not_store"));
         std::ofstream(StoreFile::in(pair_dir("not_store"))) << "not a database at all, only text";
       },
       "memories.sqlite3"},
      {"held_otherwise",
       [](const std::string& conninfo) {
         add("held_otherwise", MemoryDoc{"in the store", Json::object()});
         PostgresCatalogue database(conninfo, model());
         database.prepare();
         database.open("held_otherwise")->add_embedded(MemoryDoc{"in the database", Json::object()},
                                                       NPCChatRouter::embedding_fn().embed("in the database"));
       },
       "another memory than the store at position 0"},
  };
  for (const Case& c : cases) c.make(conninfo_);

  const admin::ImportReport report = import();
  ASSERT_EQ(report.imported.size(), 1u);
  EXPECT_EQ(report.imported[0].memory_key, "ann_mara");
  EXPECT_EQ(report.imported[0].copied, 1u);
  ASSERT_EQ(report.refused.size(), cases.size());
  PostgresCatalogue database(conninfo_, model());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto refused = std::find_if(report.refused.begin(), report.refused.end(),
                                      [&](const admin::RefusedStore& r) { return r.memory_key == c.key; });
    ASSERT_NE(refused, report.refused.end());
    EXPECT_THAT(refused->reason, HasSubstr(c.reason));
  }
  EXPECT_EQ(database.find("other_model"), StoreCatalogue::PairState::unknown);
  EXPECT_EQ(database.find("not_store"), StoreCatalogue::PairState::unknown);
  EXPECT_EQ(database.summarize("held_otherwise").count, 1u);
  EXPECT_EQ(database.summarize("held_otherwise").newest->page_content, "in the database");
  EXPECT_THROW(admin::import_sqlite("no_such_dir", database, model()), admin::AdminError);
}

}  // namespace
}  // namespace npc::testing
