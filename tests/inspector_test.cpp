// The memory inspector in-process: its JSON routes over real pair stores, what it must never
// create, paging, the search's agreement with the dialogue, and the pages and the document.
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clients/store/checkpoint_book.hpp"
#include "clients/store/sqlite/store_file.hpp"
#include "clients/store/vector_store.hpp"
#include "inspector/assets.hpp"
#include "routes/npc_chat.hpp"
#include "service_fixture.hpp"

namespace npc::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::HasSubstr;
using ::testing::Not;

// Fixture for driving the running service over HTTP at port_. Test data arrives in two ways:
// seed() writes a store directly on disk, outside the registry, while a post to /save goes through
// the service. A single pair's routes read a seeded store at once, but tests that check seeded
// pairs in the listing call check_catalogue() first, after everything is laid out on disk.
class InspectorTest : public ServiceFixture {
 protected:
  TestReply get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return send_request(port_, "GET", target, "", headers);
  }

  // Stores `lines` in the pair `key` through a store opened outside the registry, as an earlier
  // run of the service leaves them. Metadata follows the stored form, importance counting up.
  static std::vector<MemoryDoc> seed(const std::string& key, const std::vector<std::string>& lines) {
    // SQLite makes a missing database file but not its parent directory, so the pair's directory
    // comes first.
    fs::create_directories(pair_dir(key));
    auto store = open_outside(pair_dir(key), key);
    std::vector<MemoryDoc> docs;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      MemoryDoc doc;
      doc.page_content = lines[i];
      doc.metadata = Json{{"speaker", i % 2 == 0 ? "player" : "npc"},
                          {"timestamp", "2025-01-02T10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".000001"},
                          {"emotion", "calm"},
                          {"importance", static_cast<int>(i)},
                          {"type", "statement"},
                          {"tags", "seed"}};
      // The vector comes from the service's own embedding function, so a later search compares
      // vectors of the same kind. It also means seeding embeds each line, which matters to tests
      // that replace the embeddings handler.
      store->add_embedded(doc, NPCChatRouter::embedding_fn().embed(doc.page_content));
      // Moved only after the store and the embedding have read it; the returned list keeps the
      // seeded order, so docs[i] is row i of a new store.
      docs.push_back(std::move(doc));
    }
    return docs;
  }

  // The path is relative to the working directory. The iterator throws if the directory is missing
  // and gives its entries in no fixed order, so a comparison of several names would have to sort
  // them first.
  static std::vector<std::string> store_root_entries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("vector_stores")) names.push_back(entry.path().filename().string());
    return names;
  }

  // Stores written outside the service are listed once the catalogue checks them again, as
  // the next start-up does.
  static void check_catalogue() { NPCChatRouter::vector_stores().catalogue().prepare(); }

  // `text` as one query parameter's value.
  static std::string url_encode(const std::string& text) {
    // Keeps the unreserved URL characters and writes any other byte as a percent sign and two hex
    // digits. For example '[' is 0x5B: the high half picks digits[5], the low half digits[11],
    // giving %5B.
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken as unsigned: a negative char would be outside what isalnum accepts and would
    // index before the start of digits.
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
      }
    }
    return out;
  }

  // The page_content of each memory of a JSON array, in order.
  static std::vector<std::string> texts(const Json& memories) {
    std::vector<std::string> out;
    // at() throws when a memory has no page_content, so a malformed answer fails the test instead
    // of passing as an empty text.
    for (const Json& memory : memories) out.push_back(memory.at("page_content").get<std::string>());
    return out;
  }
};

// Reading must leave no trace. After all the requests the store root is still empty, no store is
// open in the registry, and the fake model server has seen no request, so the pair was refused
// before its query was embedded.
TEST_F(InspectorTest, UnknownPairIs404AndNothingIsCreatedOpenedOrEmbedded) {
  // The escapes decode to a slash and to a NUL byte, so the fourth player id reads "a/../../tmp".
  // Both awkward keys must get the same answer as a pair that was merely never seen.
  for (const std::string target : {
           "/api/pairs/nobody/here/memories",
           "/api/pairs/nobody/here/search?q=hello",
           "/pairs/nobody/here",
           "/api/pairs/a%2F..%2F..%2Ftmp/x/memories",  // a key the envelope refuses: no such pair
           "/api/pairs/a%00b/c/search?q=hello",
       }) {
    SCOPED_TRACE(target);
    const TestReply reply = get(target);
    EXPECT_EQ(reply.status, 404);
    // rfind at position 0 is a prefix test: the page under /pairs/ must also be 404, but only the
    // API answers are held to the JSON error body.
    if (target.rfind("/api/", 0) == 0) {
      EXPECT_EQ(reply.json(), (Json{{"error", "no such pair"}}));
    }
  }
  EXPECT_THAT(store_root_entries(), IsEmpty());
  EXPECT_EQ(NPCChatRouter::vector_stores().size(), 0u);
  EXPECT_THAT(fake_->requests(), IsEmpty());
}

// A pair's directory is enough to make the pair known, so these reads answer 200 with nothing in
// them, where a pair without a directory gets 404.
TEST_F(InspectorTest, PairDirectoryWithoutAStoreHasNoMemoriesAndGetsNoStore) {
  fs::create_directories(pair_dir("carol_finn"));

  const TestReply page = get("/api/pairs/carol/finn/memories");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.json()["count"], 0);
  EXPECT_THAT(page.json()["memories"], IsEmpty());
  EXPECT_TRUE(page.json()["next_cursor"].is_null());
  const TestReply search = get("/api/pairs/carol/finn/search?q=hello");
  ASSERT_EQ(search.status, 200) << search.body;
  EXPECT_THAT(search.json()["results"], IsEmpty());
  EXPECT_EQ(get("/pairs/carol/finn").status, 200);

  // Checked after the page, the search and the HTML page, since opening a SQLite file for writing
  // at any of those steps would have created it.
  EXPECT_FALSE(fs::exists(StoreFile::in(pair_dir("carol_finn"))));
  EXPECT_EQ(NPCChatRouter::vector_stores().size(), 0u);
}

TEST_F(InspectorTest, ListsEveryStoredPairWithCountAndNewestTimestampWithoutOpeningStores) {
  // Three lines give positions 0 to 2, hence the count of 3 and the newest stamp ending in
  // 02.000001 expected below.
  seed("alice_brom", {"I lost my sword.", "A sword lost is a sword gone.", "Can you make me one?"});
  seed("a_b_c", {"Split at the first underscore."});
  fs::create_directories(pair_dir("carol_finn"));                          // no store yet
  std::ofstream(pair_dir("notes.txt")) << "a file, not a pair";               // not a directory
  fs::create_directories(pair_dir("nounderscore"));                        // no pair has this key
  // The bytes 0xFF and 0xFE occur in no valid UTF-8 text, so this name could not be written into a
  // JSON answer as it stands.
  fs::create_directories(pair_dir("\xff\xfe_x"));                          // not UTF-8: no pair either
  fs::create_directories(pair_dir("dave_eve"));
  std::ofstream(StoreFile::in(pair_dir("dave_eve"))) << "this is not a database, it is text";
  // Has to follow all the set-up above, because the listing reports what the catalogue found at
  // its last check.
  check_catalogue();

  const TestReply reply = get("/api/pairs");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(reply.json()["next_cursor"].is_null());
  const Json pairs = reply.json()["pairs"];
  // Seven entries were made and three are listed. The size is asserted before the indexing below,
  // which relies on it.
  ASSERT_EQ(pairs.size(), 3u) << pairs.dump();

  // The listing is in key order, and "a_b_c" comes before "alice_brom" because '_' (0x5F) sorts
  // below 'l' (0x6C). The key splits at its first underscore, so the rest, "b_c", is the npc.
  EXPECT_EQ(pairs[0], (Json{{"player_id", "a"}, {"npc_id", "b_c"}, {"memory_key", "a_b_c"}, {"count", 1},
                            {"newest_timestamp", "2025-01-02T10:00:00.000001"}}));
  EXPECT_EQ(pairs[1], (Json{{"player_id", "alice"}, {"npc_id", "brom"}, {"memory_key", "alice_brom"}, {"count", 3},
                            {"newest_timestamp", "2025-01-02T10:00:02.000001"}}));
  // carol_finn has no store, so no memories to show: it is not listed. One unreadable store is
  // reported and hides nothing else.
  EXPECT_EQ(pairs[2]["memory_key"], "dave_eve");
  // A null count sets a store that could not be read apart from one that was read and holds
  // nothing, which has a count of 0.
  EXPECT_TRUE(pairs[2]["count"].is_null());
  EXPECT_TRUE(pairs[2]["error"].is_string());

  // Asserted before the memories request further down, so it speaks for the listing alone.
  EXPECT_EQ(NPCChatRouter::vector_stores().size(), 0u);
  EXPECT_FALSE(fs::exists(StoreFile::in(pair_dir("carol_finn"))));

  // Each listed pair is reachable under the ids the listing gives.
  const TestReply split = get("/api/pairs/a/b_c/memories");
  ASSERT_EQ(split.status, 200);
  EXPECT_THAT(texts(split.json()["memories"]), ElementsAre("Split at the first underscore."));
}

// A service killed after it opened a new store file and before the transaction that makes the
// tables committed leaves a sound database without tables: alone when the kill came before that
// transaction began, with its -wal and -shm when it came during it. Nothing of the pair was
// acknowledged, so the pair is listed with no memories, and its next open makes the store.
TEST_F(InspectorTest, AStoreFileLeftWithoutTablesIsAPairWithNoMemoriesUntilItsNextOpen) {
  struct Case {
    std::string player, npc;
    bool log_files;  // -wal and -shm beside the file
  };
  const std::vector<Case> cases = {{"erin", "fay", false}, {"gil", "hal", true}};
  // Connections kept open until the last request is answered: when the last connection to a WAL
  // database closes, SQLite normally removes the -wal and -shm files, and the second case would
  // turn into the first.
  std::vector<sqlite3*> held;
  for (const Case& c : cases) {
    const fs::path file = pair_dir(c.player + "_" + c.npc) / "memories.sqlite3";
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    // What the service's open does before its first transaction.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA page_size = 16384; PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), SQLITE_OK);
    if (c.log_files) {
      // A first read opens the log; the connection stays open, so -wal and -shm stay on disk.
      ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr), SQLITE_OK);
      ASSERT_TRUE(fs::exists(file.string() + "-wal") && fs::exists(file.string() + "-shm"));
      held.push_back(db);
    } else {
      sqlite3_close(db);
    }
    // Switching to WAL writes the database header, so the file has content though it has no table.
    // This rules out testing a zero-length file by mistake.
    ASSERT_GT(fs::file_size(file), 0u);
  }
  check_catalogue();

  const TestReply listing = get("/api/pairs");
  ASSERT_EQ(listing.status, 200) << listing.body;
  // Built in the order of cases, which is also key order (erin_fay, gil_hal), so the arrays can be
  // compared whole. The count is 0 and there is no error member: a database without tables is not
  // an unreadable one.
  Json expected = Json::array();
  for (const Case& c : cases)
    expected.push_back(Json{{"player_id", c.player}, {"npc_id", c.npc}, {"memory_key", c.player + "_" + c.npc},
                            {"count", 0}, {"newest_timestamp", nullptr}});
  EXPECT_EQ(listing.json()["pairs"], expected);
  EXPECT_EQ(NPCChatRouter::vector_stores().size(), 0u);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.player + "_" + c.npc);
    // The read comes before the save, so it meets the file while it still has no tables. For
    // gil_hal the held connection has finished its SELECT and holds no lock that would stop the
    // save from writing.
    const TestReply page = get("/api/pairs/" + c.player + "/" + c.npc + "/memories");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.json()["count"], 0);
    ASSERT_EQ(post("/save/" + c.player + "/" + c.npc, save_body("The mill wheel is broken.")).status, 200);
  }
  const TestReply after = get("/api/pairs");
  ASSERT_EQ(after.status, 200) << after.body;
  const Json listed = after.json()["pairs"];
  ASSERT_EQ(listed.size(), cases.size()) << listed.dump();
  // A count of exactly 1 shows that the save made the tables and that its memory was kept.
  for (const Json& pair : listed) EXPECT_EQ(pair["count"], 1) << pair.dump();
  for (sqlite3* db : held) sqlite3_close(db);
}

// A cursor is the row of the last memory on a page, and the next page starts below it. With rows 0
// to 6 and a limit of 3 the first page holds rows 6, 5, 4 and gives "4"; the next holds 3, 2, 1
// and gives "1"; the last holds row 0 and gives null.
TEST_F(InspectorTest, PagesNewestFirstAndTheCursorHoldsWhileMemoriesArrive) {
  const std::vector<MemoryDoc> docs = seed("alice_brom", {"m0", "m1", "m2", "m3", "m4", "m5", "m6"});

  const TestReply first = get("/api/pairs/alice/brom/memories?limit=3");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["count"], 7);
  EXPECT_THAT(texts(first.json()["memories"]), ElementsAre("m6", "m5", "m4"));
  const Json newest = first.json()["memories"][0];
  // Rows count from zero, so the newest of seven memories is row 6.
  EXPECT_EQ(newest["row"], 6);
  EXPECT_EQ(newest["metadata"], docs[6].metadata);  // all six members, in their order
  // Asserted, not merely expected, since the requests below write these cursors out as literals.
  ASSERT_EQ(first.json()["next_cursor"], "4");

  // A memory stored between two pages does not shift the older pages.
  MemoryDoc late{"m7", docs[0].metadata};
  // The new memory takes row 7, above the cursor. Paging by an offset from the newest would now
  // repeat m4 on the second page.
  add("alice_brom", late);

  const TestReply second = get("/api/pairs/alice/brom/memories?limit=3&cursor=4");
  ASSERT_EQ(second.status, 200) << second.body;
  // The count follows the store as it is now, 8, even though the page continues a walk begun at 7.
  EXPECT_EQ(second.json()["count"], 8);
  EXPECT_THAT(texts(second.json()["memories"]), ElementsAre("m3", "m2", "m1"));
  ASSERT_EQ(second.json()["next_cursor"], "1");

  const TestReply last = get("/api/pairs/alice/brom/memories?limit=3&cursor=1");
  EXPECT_THAT(texts(last.json()["memories"]), ElementsAre("m0"));
  EXPECT_TRUE(last.json()["next_cursor"].is_null());

  // Without a limit all eight memories fit on one page, and the late one appears at its head.
  const TestReply whole = get("/api/pairs/alice/brom/memories");
  EXPECT_THAT(texts(whole.json()["memories"]), ElementsAre("m7", "m6", "m5", "m4", "m3", "m2", "m1", "m0"));
  EXPECT_TRUE(whole.json()["next_cursor"].is_null());
}

// A pair that never returned to a checkpoint: its view is every memory, and every branch is
// the same list, each memory in view.
TEST_F(InspectorTest, APairThatNeverReturnedShowsEveryMemoryInViewOnEitherListing) {
  seed("alice_brom", {"m0", "m1", "m2"});
  // Joins a parameter with "?" or "&" as needed, since the first target below has no query string
  // yet and the second already has one.
  const auto with = [](const std::string& target, const std::string& parameter) {
    return target + (target.find('?') == std::string::npos ? "?" : "&") + parameter;
  };
  for (const std::string target : {"/api/pairs/alice/brom/memories", "/api/pair/memories?player_id=alice&npc_id=brom"}) {
    SCOPED_TRACE(target);
    const Json current = get(target).json();
    EXPECT_EQ(current["count"], 3);
    // A view is written as ranges of rows; "0-" starts at row 0 and has no end, so memories still
    // to come fall inside it.
    EXPECT_EQ(current["view"], "0-");
    EXPECT_EQ(current["stored"], 3);
    // The plain listing leaves the in_view mark out; it is present only when every branch is asked
    // for.
    EXPECT_FALSE(current["memories"][0].contains("in_view"));

    const Json all = get(with(target, "branches=all")).json();
    EXPECT_EQ(all["view"], "0-");
    EXPECT_THAT(texts(all["memories"]), ElementsAre("m2", "m1", "m0"));
    for (const Json& memory : all["memories"]) EXPECT_EQ(memory["in_view"], true) << memory.dump();
    // Whole bodies are compared, so naming the current branch must equal leaving the parameter
    // out, byte for byte.
    EXPECT_EQ(get(with(target, "branches=current")).body, get(target).body);
  }
  fs::create_directories(pair_dir("carol_finn"));
  const Json empty = get("/api/pairs/carol/finn/memories?branches=all").json();
  EXPECT_EQ(empty["view"], "0-");
  EXPECT_EQ(empty["stored"], 0);
  EXPECT_THAT(empty["memories"], IsEmpty());
}

// After a return to a checkpoint a page lists the pair's view, or every branch with each memory
// marked, and pages by position across the abandoned branch's gap either way.
TEST_F(InspectorTest, AfterAReturnToACheckpointListsTheViewOrEveryBranchMarked) {
  // Each call appends one memory, so the order of the calls below fixes the rows. The lambda
  // returns nothing, as ASSERT_EQ requires of the function it stands in.
  const auto say = [this](const std::string& pair, const std::string& line) {
    ASSERT_EQ(post("/save/" + pair, save_body(line)).status, 200);
  };
  for (const std::string line : {"m0", "m1", "m2"}) say("alice/brom", line);
  CheckpointBook& book = NPCChatRouter::vector_stores().catalogue().checkpoints();
  // Recorded when alice_brom holds rows 0 to 2 and alice_mara does not exist yet; this is the
  // state the restore goes back to.
  book.record("alice", "before-the-raid");
  for (const std::string line : {"m3", "m4"}) say("alice/brom", line);
  for (const std::string line : {"n0", "n1"}) say("alice/mara", line);  // a pair the checkpoint did not know
  // The return deletes nothing: rows 3 and 4 of brom and rows 0 and 1 of mara stay stored but
  // leave the view. The next saves therefore get rows 5 and 2, not the abandoned numbers.
  ASSERT_TRUE(book.restore("alice", "before-the-raid"));
  say("alice/brom", "m5");
  say("alice/mara", "n2");

  // Each page of a listing, in turn: the texts, marked "-" when outside the view; and the head.
  struct Case {
    std::string pair;
    std::string query;
    std::vector<std::vector<std::string>> pages;
    Json head;  // count, view, stored
  };
  // The end of a range is exclusive: "0-3" covers rows 0, 1 and 2, and "5-" covers row 5 onwards.
  // That puts 3 + 1 = 4 memories in view out of 6 stored.
  const Json brom{{"count", 4}, {"view", "0-3,5-"}, {"stored", 6}};
  // The checkpoint knew nothing of this pair, so its view begins only after the return, at row 2:
  // one memory in view of three stored.
  const Json mara{{"count", 1}, {"view", "2-"}, {"stored", 3}};
  const std::vector<Case> cases = {
      {"alice/brom", "limit=2", {{"m5", "m2"}, {"m1", "m0"}}, brom},
      {"alice/brom", "limit=2&branches=all", {{"m5", "m4-"}, {"m3-", "m2"}, {"m1", "m0"}}, brom},
      {"alice/mara", "limit=2", {{"n2"}}, mara},  // nothing older in view: no next page
      {"alice/mara", "limit=2&branches=all", {{"n2", "n1-"}, {"n0-"}}, mara},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair + "?" + c.query);
    // Empty for the first page, then carried over from each answer, so a case walks its listing as
    // a client would.
    std::string cursor;
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      const TestReply reply = get("/api/pairs/" + c.pair + "/memories?" + c.query + cursor);
      ASSERT_EQ(reply.status, 200) << reply.body;
      const Json page = reply.json();
      // The head describes the pair and not the page, so it must be the same on each page and for
      // both kinds of listing.
      for (const char* member : {"count", "view", "stored"}) EXPECT_EQ(page[member], c.head[member]) << member;
      std::vector<std::string> marked;
      for (const Json& memory : page["memories"]) {
        // A memory without the mark counts as in view, which lets the same check read the plain
        // listing.
        const bool in_view = memory.value("in_view", true);
        marked.push_back(memory["page_content"].get<std::string>() + (in_view ? "" : "-"));
      }
      EXPECT_EQ(marked, c.pages[i]) << "page " << i;
      const bool last = i + 1 == c.pages.size();
      // The cursor must be null on exactly the last page. In the plain mara listing older rows
      // exist, but none is in view, so the first page has to be the last.
      ASSERT_EQ(page["next_cursor"].is_null(), last) << page.dump();
      if (!last) cursor = "&cursor=" + page["next_cursor"].get<std::string>();
    }
  }
}

TEST_F(InspectorTest, RefusesLimitsCursorsAndQueriesItCannotUse) {
  // The pair must exist, or the answers could be 404 for the missing pair and say nothing about
  // the parameters.
  seed("alice_brom", {"m0"});
  // 0 and 501 lie just outside the accepted limits. "3x" catches a parser that stops at the first
  // bad character, and the 23-digit cursor is too large for 64 bits.
  for (const std::string query : {"memories?limit=0", "memories?limit=501", "memories?limit=ten", "memories?limit=-1",
                                  "memories?limit=3x", "memories?limit=", "memories?cursor=abc", "memories?cursor=-2",
                                  "memories?cursor=99999999999999999999999", "memories?branches=", "memories?branches=ALL",
                                  "memories?branches=other", "search", "search?q="}) {
    SCOPED_TRACE(query);
    const TestReply reply = get("/api/pairs/alice/brom/" + query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.json()["error"].is_string());
  }
  // The listing of pairs takes the same limits; its cursor is only one a page gave.
  for (const std::string query : {"limit=0", "limit=501", "limit=ten", "limit=", "cursor=4", "cursor=",
                                  "cursor=%5B%22alice_brom%22%5D", "cursor=%5B1%2C2%5D", "cursor=%7B%7D"}) {
    SCOPED_TRACE(query);
    // Decoded, the last three cursors are ["alice_brom"], [1,2] and {}: well-formed JSON that
    // still has to be refused because it is not of the form a page gives out.
    const TestReply reply = get("/api/pairs?" + query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.json()["error"].is_string());
  }
}

// The listing pages the service's own pairs as they come and go: each pair once, in key order,
// the filter applied before the limit, and an erased pair gone from the next page on.
TEST_F(InspectorTest, ListsPairsAPageAtATimeWhilePairsComeAndGo) {
  for (const std::string pair : {"alice/brom", "alice/mara", "bob/mara", "carol/finn", "dave/mara"})
    ASSERT_EQ(post("/save/" + pair, save_body("The mill wheel is broken.")).status, 200);

  // Uses EXPECT_EQ because ASSERT_EQ cannot be used in a function that returns a value.
  const auto page = [this](const std::string& query) {
    const TestReply reply = get("/api/pairs?" + query);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  };
  const auto keys = [](const Json& body) {
    std::vector<std::string> out;
    for (const Json& pair : body["pairs"]) out.push_back(pair["memory_key"].get<std::string>());
    return out;
  };
  const Json first = page("limit=2");
  EXPECT_THAT(keys(first), ElementsAre("alice_brom", "alice_mara"));
  // The save stamped its own time, which the test cannot know, so that member is compared with
  // itself here and only its type is checked next. The other members are compared by value.
  EXPECT_EQ(first["pairs"][0], (Json{{"player_id", "alice"}, {"npc_id", "brom"}, {"memory_key", "alice_brom"},
                                     {"count", 1}, {"newest_timestamp", first["pairs"][0]["newest_timestamp"]}}));
  EXPECT_TRUE(first["pairs"][0]["newest_timestamp"].is_string());
  ASSERT_TRUE(first["next_cursor"].is_string());

  // Between two pages: a pair added behind the cursor, one erased ahead of it, one more memory.
  ASSERT_EQ(post("/save/aaron/brom", save_body("Late.")).status, 200);
  // The cursor stands at alice_mara. The new aaron_brom sorts before it and must not appear on the
  // next page; bob_mara would have been next and is gone, so the page starts at carol_finn.
  ASSERT_EQ(send_request(port_, "DELETE", "/api/pairs/bob/mara", "", {}).status, 200);
  ASSERT_EQ(post("/save/carol/finn", save_body("Again.")).status, 200);
  const std::string cursor = first["next_cursor"].get<std::string>();
  // The cursor goes back exactly as it was given, encoded because it may hold characters that have
  // a meaning in a URL.
  const Json second = page("limit=2&cursor=" + url_encode(cursor));
  EXPECT_THAT(keys(second), ElementsAre("carol_finn", "dave_mara"));
  EXPECT_EQ(second["pairs"][0]["count"], 2);
  EXPECT_TRUE(second["next_cursor"].is_null());

  // The filter ignores case and matches alice_mara and dave_mara. Were the limit applied first,
  // the single pair looked at would be aaron_brom and the page would come back empty.
  const Json filtered = page("q=MAR&limit=1");
  EXPECT_THAT(keys(filtered), ElementsAre("alice_mara"));
  const Json rest = page("q=MAR&limit=1&cursor=" + url_encode(filtered["next_cursor"].get<std::string>()));
  EXPECT_THAT(keys(rest), ElementsAre("dave_mara"));
  EXPECT_TRUE(rest["next_cursor"].is_null());
  // With no filter and no cursor the listing starts afresh, so the pair added behind the earlier
  // cursor now shows.
  EXPECT_THAT(keys(page("")), ElementsAre("aaron_brom", "alice_brom", "alice_mara", "carol_finn", "dave_mara"));
  EXPECT_THAT(keys(page("q=nobody")), IsEmpty());
}

TEST_F(InspectorTest, SearchGivesTheDialoguesFiveNearestInItsOrderWithSimilarities) {
  // Seven memories against five results, so the search has to choose and not just return
  // everything.
  for (const std::string line : {"I lost my sword in the marsh.", "The marsh is cold at night.", "Brom owes me gold.",
                                 "My old sword had a red hilt.", "The raid starts at dawn.", "Bring two iron bars.",
                                 "Where did the sword go?"}) {
    ASSERT_EQ(post("/save/alice/brom", save_body(line)).status, 200);
  }
  const std::string message = "where is my sword";

  // Spaces are sent both as "+" and as "%20"; the echoed query shows that both are decoded before
  // the text is embedded.
  const TestReply search = get("/api/pairs/alice/brom/search?q=where+is%20my+sword");
  ASSERT_EQ(search.status, 200) << search.body;
  EXPECT_EQ(search.json()["query"], message);
  const Json results = search.json()["results"];
  ASSERT_EQ(results.size(), 5u);

  // The dialogue's own recall for the same message is the yardstick: a change to ranking or to the
  // number recalled on one side alone fails here.
  TestReply prompt = post("/prompt/alice/brom", prompt_body(message, false));
  ASSERT_EQ(prompt.status, 200) << prompt.body;
  const Json recalled = prompt.json()["context"]["memory_docs"];
  ASSERT_EQ(recalled.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i]["page_content"], recalled[i]["page_content"]);
    EXPECT_EQ(results[i]["metadata"], recalled[i]["metadata"]);
    const double similarity = results[i]["similarity"].get<double>();
    EXPECT_GE(similarity, -1.0);
    EXPECT_LE(similarity, 1.0);
    // Neighbours may tie, so the order is only checked as never rising.
    if (i > 0) {
      EXPECT_LE(similarity, results[i - 1]["similarity"].get<double>());
    }
  }
  EXPECT_EQ(results[0]["page_content"], "Where did the sword go?");
  // A strict gap between first and fifth, since equal similarities throughout would satisfy the
  // check in the loop.
  EXPECT_GT(results[0]["similarity"].get<double>(), results[4]["similarity"].get<double>());
}

TEST_F(InspectorTest, SearchWaitsForItsEmbeddingOffTheServingThread) {
  seed("alice_brom", {"m0"});
  std::promise<void> release;
  // Shared, because the handler keeps a copy of it and may run for more than one request; a plain
  // future cannot be copied.
  std::shared_future<void> released = release.get_future().share();
  fake_->on_embeddings([released](const RecordedRequest& request) -> std::optional<FakeReply> {
    // Only this one query is held. The wait ends by itself after 20 seconds, so a failed assertion
    // cannot block the fake server for good.
    if (request.json()["input"] == "held query") released.wait_for(std::chrono::seconds(20));
    return std::nullopt;
  });

  // The request blocks until it is answered, so it runs on its own thread while this one goes on
  // asking.
  auto search = std::async(std::launch::async, [this] { return get("/api/pairs/alice/brom/search?q=held+query"); });
  auto held = [this] {
    for (const RecordedRequest& request : fake_->requests_to("/v1/embeddings"))
      if (request.json()["input"] == "held query") return true;
    return false;
  };
  // Waits up to 500 × 10 ms = 5 seconds for the embedding request to reach the fake server, well
  // within the 20 seconds it is held. Without this wait the requests below might be answered
  // before the search had begun.
  for (int i = 0; i < 500 && !held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(held());

  // The serving thread is free while the search's embedding is outstanding.
  EXPECT_EQ(get("/api/pairs").status, 200);
  EXPECT_EQ(get("/api/pairs/alice/brom/memories").status, 200);
  // Still pending after both answers, which proves they were served during the wait and not after
  // it.
  EXPECT_EQ(search.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Must come before search.get(), which would otherwise sit out the handler's full time limit.
  release.set_value();
  const TestReply done = search.get();
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_THAT(texts(done.json()["results"]), ElementsAre("m0"));
}

TEST_F(InspectorTest, ASearchWhoseEmbeddingFailsAnswers502WithTheReason) {
  seed("alice_brom", {"I lost my sword."});
  // Installed after seed(), which needs working embeddings for its own lines.
  fake_->on_embeddings([](const RecordedRequest&) -> std::optional<FakeReply> {
    return FakeLlmServer::error_answer(400, "invalid_request_error");  // not retried
  });
  for (const char* target : {"/api/pairs/alice/brom/search?q=sword", "/api/pair/search?player_id=alice&npc_id=brom&q=sword"}) {
    const TestReply reply = get(target);
    EXPECT_EQ(reply.status, 502) << target << " " << reply.body;
    const std::string error = reply.json()["error"];
    EXPECT_THAT(error, HasSubstr("the search's embedding failed: "));
    // The upstream status is passed on as part of the reason, but the key the service uses must
    // not appear in text a browser is shown.
    EXPECT_THAT(error, HasSubstr("400"));
    EXPECT_THAT(error, Not(HasSubstr(api_key())));
  }
}

TEST_F(InspectorTest, ServesEachFileWithItsOwnTypeAndNothingElseUnderItsPath) {
  struct Case {
    std::string target;
    int status;
    std::string content_type;
  };
  // The HTML page is served at "/" only; its file name under /inspector/ is as unknown as a file
  // that does not exist, and both get a JSON error.
  for (const Case& c : {
           Case{"/", 200, "text/html; charset=utf-8"},
           Case{"/inspector/inspector.js", 200, "text/javascript; charset=utf-8"},
           Case{"/inspector/turns.js", 200, "text/javascript; charset=utf-8"},
           Case{"/inspector/saves.js", 200, "text/javascript; charset=utf-8"},
           Case{"/inspector/inspector.css", 200, "text/css; charset=utf-8"},
           Case{"/inspector/icon.svg", 200, "image/svg+xml"},
           Case{"/openapi.json", 200, "application/json"},
           Case{"/inspector/index.html", 404, "application/json"},
           Case{"/inspector/missing.js", 404, "application/json"},
       }) {
    SCOPED_TRACE(c.target);
    TestReply reply = get(c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers["content-type"], c.content_type);
    if (c.status == 200) {
      EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff");
    }
  }
  EXPECT_EQ(get("/openapi.json").body, inspector::openapi_document());
}

TEST_F(InspectorTest, TheDocumentNamesExactlyTheRoutesTheServiceAnswers) {
  const Json document = Json::parse(inspector::openapi_document());
  EXPECT_EQ(document["openapi"], "3.1.0");
  // Entries have the form "get /path". Each member under a path is taken for a method, so a member
  // shared by a whole path, such as "parameters", would count as an undocumented route.
  std::set<std::string> documented;
  for (const auto& [path, operations] : document["paths"].items())
    for (const auto& [method, operation] : operations.items()) documented.insert(method + " " + path);

  std::set<std::string> served;
  for (const auto& route : NPCChatRouter::router.routes()) {
    // Beast names methods in capitals and OpenAPI in lower case, so the served side is lowered to
    // match.
    std::string method(boost::beast::http::to_string(route.method));
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    served.insert(method + " " + route.pattern);
  }
  // Equal sets fail in both directions: a route missing from the document and a documented route
  // that is not served. Path parameters must be spelled alike on both sides.
  EXPECT_EQ(documented, served);
}

TEST_F(InspectorTest, HeadIsAnsweredWhereverGetIsWithTheHeadersAndNoBody) {
  seed("alice_brom", {"m0"});
  for (const char* target : {"/", "/api/pairs", "/api/pairs/alice/brom/memories", "/openapi.json"}) {
    SCOPED_TRACE(target);
    TestReply full = get(target);
    TestReply head = send_request(port_, "HEAD", target, "");
    EXPECT_EQ(head.status, full.status);
    EXPECT_EQ(head.headers["content-type"], full.headers["content-type"]);
    // The length is that of the body GET would send, although HEAD sends none, so the answer has
    // to be prepared in full or measured the same way.
    EXPECT_EQ(head.headers["content-length"], std::to_string(full.body.size()));
    EXPECT_EQ(head.body, "");
  }
  EXPECT_EQ(send_request(port_, "HEAD", "/api/pairs/nobody/here/memories", "").status, 404);
}

TEST_F(InspectorTest, OtherMethodsGet405NamingThePathsOwnMethods) {
  struct Case {
    std::string method;
    std::string target;
    std::string allow;
  };
  // The pair alice/brom does not exist here, yet the answer is 405 and not 404: the method is
  // judged before the pair is looked up. The Allow value is compared as exact text, order
  // included.
  for (const Case& c : {
           Case{"POST", "/", "GET, HEAD"},
           Case{"POST", "/api/pairs/alice/brom/memories", "GET, HEAD"},
           Case{"DELETE", "/openapi.json", "GET, HEAD"},
           Case{"GET", "/chat/alice/brom", "POST"},
           Case{"PUT", "/save/alice/brom", "POST"},
       }) {
    SCOPED_TRACE(c.method + " " + c.target);
    TestReply reply = send_request(port_, c.method, c.target, "{}", {{"Content-Type", "application/json"}});
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.headers["allow"], c.allow);
  }
  // The refused POST and PUT must not have created a pair directory on the way.
  EXPECT_THAT(store_root_entries(), IsEmpty());
}

TEST_F(InspectorTest, TheOwnOriginIsServedAndOtherOriginsAreRefused) {
  seed("alice_brom", {"m0"});
  // An origin includes its port, and the service's port is known only at run time.
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(get("/api/pairs/alice/brom/memories", {{"Origin", own}}).status, 200);
  EXPECT_EQ(get("/", {{"Origin", own}}).status, 200);
  EXPECT_EQ(get("/api/pairs/alice/brom/memories", {{"Origin", "http://evil.example"}}).status, 403);
  // No Origin is sent here, so the foreign Host must be enough for a refusal by itself.
  EXPECT_EQ(get("/api/pairs", {{"Host", "evil.example"}}).status, 403);
}

}  // namespace
}  // namespace npc::testing
