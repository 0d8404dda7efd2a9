// Tests of the persistent per-pair memory store: search order, persistence, refusals and
// concurrent use. The cases every backend must pass run over both the SQLite files and a
// PostgreSQL database of the test's own.
#include "clients/store/sqlite/sqlite_vector_store.hpp"
#include "clients/store/sqlite/store_file.hpp"
#include "clients/store/sqlite/sqlite_catalogue.hpp"
#include "clients/store/postgres/postgres_catalogue.hpp"
#include "postgres_server.hpp"
#include "clients/models/embedding.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace npc {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Deterministic embeddings: a text's words hashed into `dimension` buckets (texts that share
// words are near), or a fixed vector for texts registered in `fixed`. It can be told to
// fail, and its dimension can be changed between calls. Thread-safe once `fixed` is set up.
class FakeEmbedder : public EmbeddingFunction {
 public:
  // The defaults tie in with fixtures further down: at_angle() builds vectors of 16 floats, and
  // the version 1 store written by hand names "fake-embedding-1" and dimension 16. Changing either
  // default here breaks the tests that open such a store or mix hashed and angled vectors.
  explicit FakeEmbedder(std::string model = "fake-embedding-1", std::size_t dimension = 16)
      : dimension(dimension), model_(std::move(model)) {}

  // A call is counted before it can fail, so `calls` includes failed ones. A registered text gets
  // its fixed vector whatever `dimension` says; any other text gets word counts per bucket. A text
  // without letters or digits, such as "", comes out as the zero vector.
  std::vector<float> embed(std::string_view text) override {
    ++calls;
    if (fail) throw std::runtime_error("embedding service unreachable");
    // The map's transparent comparison (std::less<>) lets the string_view be looked up without
    // first building a std::string.
    if (auto it = fixed.find(text); it != fixed.end()) return it->second;
    std::vector<float> v(dimension, 0.0f);
    std::uint32_t hash = 2166136261u;
    bool in_word = false;
    // The added space ends the last word. Without it a text ending in a letter would lose that
    // word, because a word is counted when the first character after it is met.
    for (char c : std::string(text) + " ") {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        // Lower-casing makes "Kept" and "kept" the same word. The multiplication is meant to wrap,
        // which is well defined on the unsigned 32-bit hash.
        hash = (hash ^ static_cast<unsigned char>(std::tolower(c))) * 16777619u;
        in_word = true;
      } else if (in_word) {
        // The bucket comes from the vector's own size, not from `dimension`, which another thread
        // or the test may have changed since the vector was made. Two words may share a bucket, so
        // texts without a common word can still score above zero.
        v[hash % v.size()] += 1.0f;
        hash = 2166136261u;
        in_word = false;
      }
    }
    return v;
  }

  const std::string& model() const override { return model_; }

  std::atomic<std::size_t> dimension;
  // Plain, unguarded map: register the texts before any thread calls embed(). Once threads run,
  // embed() merely looks things up in it.
  std::map<std::string, std::vector<float>, std::less<>> fixed;
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};

 private:
  std::string model_;
};

// A store opened with a fake embedder, adding and searching by text as the dialogue pipeline
// does: one embedding call outside the store, then the store's own add or search.
class TextStore {
 public:
  // The store is owned, the embedder is borrowed. The embedder must outlive this object, which the
  // tests ensure by declaring it before the store.
  TextStore(std::unique_ptr<VectorStore> store, EmbeddingFunction& embedder)
      : store_(std::move(store)), embedder_(embedder) {}

  // The embedding is computed before the store's method is entered, so when embed() throws, the
  // store has not been touched. FailedEmbeddingStoresNothing depends on this.
  void add(const MemoryDoc& doc) { store_->add_embedded(doc, embedder_.embed(doc.page_content)); }
  // Const even though embed() is not: the embedder is held by reference, and the constness of this
  // object does not reach through it.
  std::vector<MemoryDoc> search(std::string_view query, std::size_t k) const {
    return store_->search_embedded(embedder_.embed(query), k);
  }

  void add_embedded(const MemoryDoc& doc, std::vector<float> embedding) {
    store_->add_embedded(doc, std::move(embedding));
  }
  void add_embedded_batch(const std::vector<VectorStore::EmbeddedDoc>& docs) { store_->add_embedded_batch(docs); }
  std::vector<MemoryDoc> search_embedded(const std::vector<float>& query, std::size_t k) const {
    return store_->search_embedded(query, k);
  }
  std::size_t size() const { return store_->size(); }
  std::size_t dimension() const { return store_->dimension(); }

 private:
  std::unique_ptr<VectorStore> store_;
  EmbeddingFunction& embedder_;
};

// Opens the collection `collection` in `directory` for `embedder`'s model.
std::unique_ptr<TextStore> open_store(const fs::path& directory, const std::string& collection,
                                      EmbeddingFunction& embedder) {
  // Goes straight to the SQLite store instead of through a StorePlace, for the tests that need to
  // reach the directory or the file itself. Of the embedder, the store receives just the model's
  // name.
  return std::make_unique<TextStore>(SqliteVectorStore::open(directory, collection, embedder.model()), embedder);
}

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  // mkdtemp() overwrites the X's in place, so it needs the string's own writable buffer.
  // Afterwards `pattern` holds the name of the directory it created, and that is what path_ keeps.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vector-store-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // The error_code overload is used because an exception leaving a destructor would end the test
  // program. A directory that cannot be removed is therefore left behind without a word.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Has to be the name the store gives its file, since tests put foreign bytes there before an
  // open and run SQL on it afterwards.
  fs::path file() const { return path_ / "memories.sqlite3"; }

 private:
  fs::path path_;
};

// The default is an empty object, not Json's own default of null, because the stores take metadata
// as an object: RefusesMalformedInputAndStoresNothing expects an array to be refused.
MemoryDoc memory(std::string text, Json metadata = Json::object()) {
  return MemoryDoc{std::move(text), std::move(metadata)};
}

std::vector<std::string> texts(const std::vector<MemoryDoc>& docs) {
  std::vector<std::string> out;
  for (const MemoryDoc& d : docs) out.push_back(d.page_content);
  return out;
}

// A unit vector in the first two of 16 dimensions, `degrees` away from the first axis.
std::vector<float> at_angle(double degrees) {
  // Against at_angle(0) the cosine similarity of such a vector is cos(degrees): 1 at 0, about 0 at
  // 90 and -1 at 180. Between 0 and 180 a smaller angle means an earlier rank, which lets the
  // tests state the expected order as angles.
  std::vector<float> v(16, 0.0f);
  v[0] = static_cast<float>(std::cos(degrees * std::numbers::pi / 180));
  v[1] = static_cast<float>(std::sin(degrees * std::numbers::pi / 180));
  return v;
}

// write_version_1_store() spells this name out in its SQL, so the two must change together or the
// upgrade test is refused for naming another collection.
constexpr const char* kKey = "player1_blacksmith";

// Where one test's stores live, empty at first: a directory (SQLite) or a database (PostgreSQL).
class StorePlace {
 public:
  virtual ~StorePlace() = default;
  // Opens (or creates) the store of `collection` for `model`.
  virtual std::unique_ptr<VectorStore> open(const std::string& collection, const std::string& model) = 0;

  // Calling this twice on one place is how the tests reopen a store: the second TextStore has to
  // find what the first one left in the directory or database.
  std::unique_ptr<TextStore> open_text(const std::string& collection, EmbeddingFunction& embedder) {
    return std::make_unique<TextStore>(open(collection, embedder.model()), embedder);
  }
};

// The directory goes when the place does. Tests declare the place before the store, so that the
// store, destroyed first, has closed its file by then.
class SqlitePlace final : public StorePlace {
 public:
  std::unique_ptr<VectorStore> open(const std::string& collection, const std::string& model) override {
    return SqliteVectorStore::open(dir_.path(), collection, model);
  }

 private:
  TempDir dir_;
};

// The process's one server, started by the first test that needs it and stopped at exit.
testing::PostgresServer& postgres_server() {
  // Created on the first call, so a run that selects no PostgreSQL case starts no server. As a
  // function-local static it is destroyed at normal process exit, which the forked child in
  // AddIsOnDiskWhenItReturnsWithoutAnyClose avoids by leaving through _exit().
  static testing::PostgresServer server;
  return server;
}

class PostgresPlace final : public StorePlace {
 public:
  PostgresPlace() : conninfo_(postgres_server().fresh_database()) {}
  std::unique_ptr<VectorStore> open(const std::string& collection, const std::string& model) override {
    // The catalogue is a local and is gone when the store is returned, so the store has to work
    // without it. prepare() runs at each open, also on a database that already holds memories, and
    // the reopening tests rely on it keeping them.
    PostgresCatalogue catalogue(conninfo_, model);
    catalogue.prepare();
    return catalogue.open(collection);
  }

 private:
  std::string conninfo_;
};

// A further backend needs a value here, a branch in fresh_place() and in backend_name(), and an
// entry in each of the four instantiations at the end. Both functions take whatever is not sqlite
// for postgres.
enum class Backend { sqlite, postgres };

// The cases every backend must pass: each test makes its places with fresh_place().
class BackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  // Reads the test's parameter, so it can be called just from a TEST_P body or its fixture. Each
  // call gives an empty place, which lets one test run several cases that do not see each other's
  // memories.
  std::unique_ptr<StorePlace> fresh_place() const {
    if (GetParam() == Backend::sqlite) return std::make_unique<SqlitePlace>();
    return std::make_unique<PostgresPlace>();
  }
};

// The result becomes the last part of the test's name, as in
// "Backends/VectorStoreSearch.TiesComeOldestFirstAndZeroVectorsScoreZero/sqlite". GoogleTest
// accepts letters, digits and underscores there.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "sqlite" : "postgres";
}

// The four empty classes exist to give each group of cases its own suite name. Each one needs its
// own INSTANTIATE_TEST_SUITE_P below, without which its cases would not run.
class VectorStoreSearch : public BackendTest {};
class VectorStorePersistence : public BackendTest {};
class VectorStoreAdd : public BackendTest {};
class VectorStoreConcurrency : public BackendTest {};

TEST_P(VectorStoreSearch, ReturnsTheKNearestNearestFirst) {
  // Memory i lies kAngles[i] degrees from the query; insertion order differs from rank.
  const std::vector<double> kAngles = {30, 0, 60, 10, 50, 20, 40};
  struct Case {
    std::size_t stored;
    std::size_t k;
  };
  // In turn: an empty store, fewer memories than k, more than k, just the best one, and k = 0,
  // which must give an empty result and not an error. `stored` may not exceed the seven angles
  // listed.
  for (const Case& c : {Case{0, 5}, Case{3, 5}, Case{7, 5}, Case{7, 1}, Case{7, 0}}) {
    SCOPED_TRACE("stored " + std::to_string(c.stored) + ", k " + std::to_string(c.k));
    auto place = fresh_place();
    FakeEmbedder embedder;
    embedder.fixed["query"] = at_angle(0);
    auto store = place->open_text(kKey, embedder);
    std::vector<std::pair<double, std::string>> by_angle;
    for (std::size_t i = 0; i < c.stored; ++i) {
      const std::string text = "memory " + std::to_string(i);
      // Registered before the add, since add() embeds the text at once and would otherwise hash
      // its words instead of using the angle.
      embedder.fixed[text] = at_angle(kAngles[i]);
      store->add(memory(text, Json{{"index", i}}));
      by_angle.emplace_back(kAngles[i], text);
    }
    // The angles all differ, so the text in the pair never decides the order. With 7 stored and k
    // = 5 the sorted angles begin 0, 10, 20, 30, 40, and the expected texts are memories 1, 3, 5,
    // 0 and 6.
    std::sort(by_angle.begin(), by_angle.end());
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::min(c.k, c.stored); ++i)
      expected.push_back(by_angle[i].second);

    const std::vector<MemoryDoc> found = store->search("query", c.k);
    EXPECT_THAT(texts(found), ElementsAreArray(expected));
    EXPECT_EQ(embedder.calls, static_cast<int>(c.stored) + 1) << "one embedding per add and search";
    EXPECT_EQ(store->size(), c.stored);
  }
}

TEST_P(VectorStoreSearch, TiesComeOldestFirstAndZeroVectorsScoreZero) {
  auto place = fresh_place();
  FakeEmbedder embedder;
  // A zero vector has no direction, and dividing by its length would give NaN. The store must
  // score it 0, which puts it below the three memories at 0 degrees (1) and above the one at 180
  // degrees (-1).
  const std::vector<float> zero(16, 0.0f);
  // Insertion order is not alphabetical, so a reload in any other order shows.
  embedder.fixed = {{"one", at_angle(0)},    {"two zero", zero},  {"three", at_angle(0)},
                    {"four", at_angle(180)}, {"five", at_angle(0)}, {"zero query", zero}};
  {
    auto store = place->open_text(kKey, embedder);
    for (const char* t : {"one", "two zero", "three", "four", "five"}) store->add(memory(t));
    EXPECT_THAT(texts(store->search("one", 10)),
                ElementsAre("one", "three", "five", "two zero", "four"));
    // Three memories tie for first place and k cuts through them, so the two oldest must be kept
    // and not just any two.
    EXPECT_THAT(texts(store->search("one", 2)), ElementsAre("one", "three"));
    // Every similarity to a zero query is 0, so all tie and come in insertion order.
    EXPECT_THAT(texts(store->search("zero query", 10)),
                ElementsAre("one", "two zero", "three", "four", "five"));
  }
  // The tie order has to come from what was stored, not from anything the first store object
  // remembered, so the same rankings are asked for again after it was closed.
  auto reopened = place->open_text(kKey, embedder);
  EXPECT_THAT(texts(reopened->search("one", 10)),
              ElementsAre("one", "three", "five", "two zero", "four"));
  EXPECT_THAT(texts(reopened->search("zero query", 3)), ElementsAre("one", "two zero", "three"));
}

// Stores large enough that the scan is split over several threads rank exactly as one scan
// would: ties between rows of different pieces still come oldest first, and the best k come
// whichever piece they lie in. Row i lies at one of nine angles, (5 * i) % 9 tens of degrees
// from the query, so equal rows are spread over the whole store.
TEST_P(VectorStoreSearch, ASplitScanRanksAsOneScanWould) {
  constexpr std::size_t kDimension = 1536;
  constexpr std::size_t kLevels = 9;
  // The larger counts are there to make the scan split. 2003 is not a multiple of nine, so the
  // angles are not evenly filled.
  for (std::size_t rows : {100u, 1000u, 2003u}) {
    SCOPED_TRACE(std::to_string(rows) + " memories");
    auto place = fresh_place();
    FakeEmbedder embedder;
    auto store = place->open_text(kKey, embedder);
    std::vector<VectorStore::EmbeddedDoc> docs;
    std::vector<std::vector<std::string>> by_level(kLevels);
    for (std::size_t i = 0; i < rows; ++i) {
      // Since 5 and 9 share no factor, each nine rows in a row meet all nine levels, in the order
      // 0, 5, 1, 6, 2, 7, 3, 8, 4. Equal rows are thus nine apart, and a piece of the scan holds
      // rows of many ranks.
      const std::size_t level = (5 * i) % kLevels;
      std::vector<float> vector(kDimension, 0.0f);
      // The vectors have length 1, with the cosine in the first component and the sine in the
      // last. The levels run from 0 to 80 degrees, where the cosine strictly falls, so a lower
      // level ranks strictly higher.
      vector[0] = static_cast<float>(std::cos(level * 10.0 * std::numbers::pi / 180));
      vector[kDimension - 1] = static_cast<float>(std::sin(level * 10.0 * std::numbers::pi / 180));
      docs.push_back({memory("m" + std::to_string(i)), std::move(vector)});
      by_level[level].push_back("m" + std::to_string(i));
    }
    store->add_embedded_batch(docs);
    // The full ranking: level after level, and within a level in insertion order, which is how
    // by_level was filled.
    std::vector<std::string> expected;
    for (const auto& level : by_level) expected.insert(expected.end(), level.begin(), level.end());

    std::vector<float> query(kDimension, 0.0f);
    query[0] = 1.0f;
    // With 100 rows, levels 0, 1 and 2 hold 12, 11 and 11 rows, 34 together. rows / 3 is 33, so
    // the cut falls inside the ties of level 2 and its newest row must be the one left out. k =
    // rows asks for everything.
    for (std::size_t k : {std::size_t{5}, rows / 3, rows}) {
      SCOPED_TRACE("k = " + std::to_string(k));
      const std::vector<std::string> found = texts(store->search_embedded(query, k));
      EXPECT_EQ(found, std::vector<std::string>(expected.begin(), expected.begin() + static_cast<long>(k)));
    }
  }
}

TEST_P(VectorStoreSearch, EveryComponentCountsWhateverTheDimension) {
  // Dimensions that are not a multiple of the SIMD width; the deciding component is last.
  for (std::size_t dimension : {1u, 3u, 19u, 1536u}) {
    SCOPED_TRACE("dimension " + std::to_string(dimension));
    auto place = fresh_place();
    FakeEmbedder embedder;
    auto store = place->open_text(kKey, embedder);
    std::vector<float> away(dimension, 0.0f), toward(dimension, 0.0f);
    // The two vectors differ in this component alone. A scan that missed it would score both 0 and
    // return "away" first, as the older of the tie, so adding "away" before "toward" is what makes
    // the mistake show.
    away.back() = -1.0f;
    toward.back() = 1.0f;
    store->add_embedded(memory("away"), away);
    store->add_embedded(memory("toward"), toward);
    EXPECT_THAT(texts(store->search_embedded(toward, 2)), ElementsAre("toward", "away"));
  }
}

TEST_P(VectorStorePersistence, ReopenKeepsTextsMetadataOrderAndIntegerKind) {
  auto place = fresh_place();
  FakeEmbedder embedder;
  // Members deliberately out of alphabetical order; texts with line breaks and non-ASCII.
  const MemoryDoc first =
      memory("Hello there,\nstranger. Café?", Json{{"speaker", "player"},
                                                   {"timestamp", "2024-05-01T12:30:45.000123"},
                                                   {"emotion", "curious"},
                                                   {"importance", 9},
                                                   {"type", "greeting"},
                                                   {"tags", "café, \"quoted\""}});
  // Covers the values easily lost on the way: an empty text, a negative number, an empty string
  // and a zero. The hashed embedding of the empty text is the zero vector, which must be stored
  // like any other.
  const MemoryDoc second = memory("", Json{{"zeta", -4}, {"alpha", ""}, {"mid", 0}});
  const MemoryDoc third = memory("no metadata");
  {
    auto store = place->open_text(kKey, embedder);
    for (const MemoryDoc& d : {first, second, third}) store->add(d);
  }
  auto store = place->open_text(kKey, embedder);
  ASSERT_EQ(store->size(), 3u);
  EXPECT_EQ(store->dimension(), 16u);

  // k is above the number stored, so all three come back. Their rank does not matter here, as each
  // one is looked up by its text.
  std::vector<MemoryDoc> found = store->search("anything", 10);
  ASSERT_EQ(found.size(), 3u);
  auto by_text = [&](const std::string& text) {
    return *std::find_if(found.begin(), found.end(),
                         [&](const MemoryDoc& d) { return d.page_content == text; });
  };
  for (const MemoryDoc& expected : {first, second, third}) {
    const MemoryDoc got = by_text(expected.page_content);
    EXPECT_EQ(got, expected);
    // Json equality takes 9 and 9.0 for equal, so the comparison above would miss an integer that
    // came back as a float. The dumped texts, "9" and "9.0", differ.
    EXPECT_EQ(got.metadata.dump(), expected.metadata.dump()) << "member order and value kinds";
  }
  const MemoryDoc got = by_text(first.page_content);
  EXPECT_TRUE(got.metadata["importance"].is_number_integer());
  EXPECT_FALSE(got.metadata["importance"].is_number_float());
  EXPECT_TRUE(by_text("").metadata["zeta"].is_number_integer());
  EXPECT_EQ(by_text("").metadata["zeta"].get<int>(), -4);
}

TEST_P(VectorStorePersistence, AddIsOnDiskWhenItReturnsWithoutAnyClose) {
  auto place = fresh_place();
  FakeEmbedder embedder;
  // The fork comes after the place is made, so both processes use the same directory or database,
  // and before this test opens a store, so no open SQLite file or database connection is carried
  // into the child.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child adds and dies at once: no destructor, no close, no flush.
    int status = 1;
    try {
      // release() gives up ownership on purpose: no destructor may run, or a write made at closing
      // time could hide an add that had returned too early.
      auto store = place->open_text(kKey, embedder).release();
      store->add(memory("remember me", Json{{"importance", 5}}));
      status = 0;
    } catch (...) {
    }
    // Returning or calling exit() would run the child's copies of the destructors, which remove
    // the shared directory and end the static server while the parent still needs them. The status
    // is the one thing the parent learns: 1 if anything threw.
    _exit(status);
  }
  int status = 0;
  // Waits for the child to be gone before the reopen, so that what is found below was written by a
  // process that no longer exists.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto store = place->open_text(kKey, embedder);
  EXPECT_THAT(store->search("remember", 5),
              ElementsAre(memory("remember me", Json{{"importance", 5}})));
}

TEST(VectorStoreOpen, RefusesAnotherModelOrCollectionAndLeavesTheStoreAlone) {
  TempDir dir;
  FakeEmbedder embedder("text-embedding-3-small");
  // The temporary store is destroyed at the end of this statement, so the file is closed before
  // the refused opens begin.
  open_store(dir.path(), kKey, embedder)->add(memory("kept"));

  struct Case {
    const char* what;
    std::string collection;
    std::string model;
    std::vector<std::string> message_parts;
  };
  const std::vector<Case> cases = {
      {"another model",
       kKey,
       "text-embedding-ada-002",
       {"embedding model", "\"text-embedding-3-small\"", "\"text-embedding-ada-002\""}},
      {"another collection",
       "player2_baker",
       "text-embedding-3-small",
       {"collection", "\"player1_blacksmith\"", "\"player2_baker\""}},
      {"no collection name", "", "text-embedding-3-small", {"collection name"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEmbedder other(c.model);
    try {
      open_store(dir.path(), c.collection, other);
      ADD_FAILURE() << "open succeeded";
    } catch (const StoreError& e) {
      // The message has to name both sides, the recorded and the requested one, so that whoever
      // reads it can tell which setting is off.
      for (const std::string& part : c.message_parts) EXPECT_THAT(e.what(), HasSubstr(part));
    }
  }
  auto store = open_store(dir.path(), kKey, embedder);
  EXPECT_THAT(texts(store->search("kept", 5)), ElementsAre("kept"));
}

TEST(VectorStoreOpen, MissingDirectoryThrows) {
  TempDir dir;
  FakeEmbedder embedder;
  EXPECT_THROW(open_store(dir.path() / "absent", kKey, embedder), StoreError);
  // The store makes its file, not the directory around it. A mistyped path must fail without
  // leaving an empty directory that a later open would accept.
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

// Makes `file` a valid SQLite database of some other application.
void write_foreign_database(const fs::path& file) {
  // Well-formed SQLite, so it passes SQLite's own checks and must be recognised as foreign by the
  // store. A failed ASSERT leaves this helper alone, not the test that called it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE scores (player TEXT, points INTEGER)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

TEST(VectorStoreOpen, UnreadableFileThrowsAndOpensOnceFixed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"garbage bytes",
       [](const fs::path& file) {
         std::ofstream out(file, std::ios::binary);
         // 512 times 23 characters give 11,776 bytes. The file must not be empty, because SQLite
         // takes an empty file for a new database and the open would succeed.
         for (int i = 0; i < 512; ++i) out << "this is not a database ";
       },
       "not a database"},
      {"another application's database", write_foreign_database, "not a memory store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FakeEmbedder embedder;
    c.spoil(dir.file());
    try {
      open_store(dir.path(), kKey, embedder);
      ADD_FAILURE() << "open succeeded";
    } catch (const StoreError& e) {
      EXPECT_THAT(e.what(), HasSubstr(dir.file().string()));
      EXPECT_THAT(e.what(), HasSubstr(c.message_part));
    }
    // The failure is not sticky: once the file is replaced, the same directory opens.
    fs::remove(dir.file());
    auto store = open_store(dir.path(), kKey, embedder);
    store->add(memory("fresh start"));
    // Counted through a second store while the first is still open, so the number comes from the
    // file and not from the first store's memory.
    EXPECT_EQ(open_store(dir.path(), kKey, embedder)->size(), 1u);
  }
}

TEST_P(VectorStoreAdd, FailedEmbeddingStoresNothing) {
  auto place = fresh_place();
  FakeEmbedder embedder;
  {
    auto store = place->open_text(kKey, embedder);
    store->add(memory("first line"));
    // From here embed() throws, so neither the add nor the search below reaches the store. The
    // count after the switch back shows that the lost line left nothing behind.
    embedder.fail = true;
    EXPECT_THROW(store->add(memory("lost line")), std::runtime_error);
    EXPECT_THROW(store->search("first line", 5), std::runtime_error);
    embedder.fail = false;
    EXPECT_EQ(store->size(), 1u);
    EXPECT_THAT(texts(store->search("lost line", 5)), ElementsAre("first line"));
  }
  auto reopened = place->open_text(kKey, embedder);
  EXPECT_THAT(texts(reopened->search("lost line", 5)), ElementsAre("first line"));
}

TEST_P(VectorStoreAdd, AnotherDimensionIsRefusedNamingBothAndStoresNothing) {
  auto place = fresh_place();
  FakeEmbedder embedder;
  {
    auto store = place->open_text(kKey, embedder);
    // 0 means that no dimension is fixed yet. In that state a search is not refused for its
    // query's dimension but finds nothing; the first add then fixes 16.
    EXPECT_EQ(store->dimension(), 0u);
    EXPECT_THAT(store->search("nothing yet", 5), IsEmpty());
    store->add(memory("sixteen"));
    EXPECT_EQ(store->dimension(), 16u);

    embedder.dimension = 8;
    // Each lambda has a type of its own, and wrapping both in std::function lets one loop try the
    // add and the search. Both embed to 8 floats now and must fail with the same two numbers in
    // the message.
    for (auto attempt : {std::function<void()>([&] { store->add(memory("eight")); }),
                         std::function<void()>([&] { store->search("eight", 5); })}) {
      try {
        attempt();
        ADD_FAILURE() << "a vector of 8 dimensions was accepted";
      } catch (const StoreError& e) {
        EXPECT_THAT(e.what(), HasSubstr("8 dimensions"));
        EXPECT_THAT(e.what(), HasSubstr("16 dimensions"));
      }
    }
    EXPECT_EQ(store->size(), 1u);
  }
  // The dimension fixed by the first add is on disk too.
  auto reopened = place->open_text(kKey, embedder);
  EXPECT_EQ(reopened->dimension(), 16u);
  // The embedder still makes 8 floats at this point, so it is the dimension read back from storage
  // that refuses the add.
  EXPECT_THROW(reopened->add(memory("eight")), StoreError);
  embedder.dimension = 16;
  EXPECT_THAT(texts(reopened->search("sixteen", 5)), ElementsAre("sixteen"));
}

TEST_P(VectorStoreAdd, RefusesMalformedInputAndStoresNothing) {
  auto place = fresh_place();
  FakeEmbedder embedder;
  auto store = place->open_text(kKey, embedder);
  // Fixes the dimension at 16 and gives the count something to be compared with. The cases below
  // other than the empty embedding use 16 floats, so they are refused for the fault they name and
  // not for their size.
  store->add_embedded(memory("good"), at_angle(0));
  const float nan = std::nanf("");
  struct Case {
    const char* what;
    MemoryDoc doc;
    std::vector<float> embedding;
  };
  std::vector<float> with_nan = at_angle(0), with_infinity = at_angle(0);
  with_nan[3] = nan;
  with_infinity[3] = INFINITY;
  const std::vector<Case> cases = {
      {"empty embedding", memory("x"), {}},
      {"NaN in embedding", memory("x"), with_nan},
      {"infinity in embedding", memory("x"), with_infinity},
      {"metadata not an object", memory("x", Json::array({1, 2})), at_angle(0)},
      {"nested metadata", memory("x", Json{{"tags", Json::array({"a"})}}), at_angle(0)},
      {"metadata not UTF-8", memory("x", Json{{"speaker", "\xff\xfe"}}), at_angle(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(store->add_embedded(c.doc, c.embedding), StoreError);
    // The same bad document goes in behind a good one. The whole batch must be refused, so "y" may
    // not stay stored either.
    EXPECT_THROW(store->add_embedded_batch({{memory("y"), at_angle(0)}, {c.doc, c.embedding}}),
                 StoreError);
  }
  EXPECT_THROW(store->search_embedded(with_nan, 5), StoreError);
  EXPECT_EQ(store->size(), 1u);
  // The second store reads what is in storage, which shows that the refused documents did not
  // reach it, whatever the first store counts in memory.
  EXPECT_EQ(place->open_text(kKey, embedder)->size(), 1u);
}

TEST_P(VectorStoreAdd, BatchStoresAllInOrderOrNothing) {
  auto place = fresh_place();
  FakeEmbedder embedder;
  {
    auto store = place->open_text(kKey, embedder);
    // The store is still empty, so the 8 floats clash with the 16 of the same batch's first
    // document and not with an earlier memory. That first document must not fix the dimension
    // before the batch is known to be good.
    EXPECT_THROW(store->add_embedded_batch(
                     {{memory("a"), at_angle(0)}, {memory("b"), std::vector<float>(8, 1.0f)}}),
                 StoreError);
    EXPECT_EQ(store->size(), 0u);
    EXPECT_EQ(store->dimension(), 0u) << "a refused batch fixes no dimension";
    store->add_embedded_batch(
        {{memory("a"), at_angle(0)}, {memory("b"), at_angle(0)}, {memory("c"), at_angle(90)}});
  }
  auto store = place->open_text(kKey, embedder);
  // "a" and "b" tie at 0 degrees and "c" lies at 90, so this order proves both the ranking and
  // that the batch kept its insertion order in storage.
  EXPECT_THAT(texts(store->search_embedded(at_angle(0), 5)), ElementsAre("a", "b", "c"));
}

TEST_P(VectorStoreConcurrency, ConcurrentAddsAndSearchesAllLand) {
  auto place = fresh_place();
  FakeEmbedder embedder;
  constexpr int kWriters = 8;
  constexpr int kAddsEach = 20;
  {
    auto store = place->open_text(kKey, embedder);
    // Tells the readers when to stop: each writer lowers it once after its last add, so searches
    // overlap the adds for as long as any writer is at work.
    std::atomic<int> writers_left{kWriters};
    std::atomic<bool> bad_result{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      // `w` is captured by value because the loop goes on changing it while the thread runs. The
      // rest is captured by reference, which holds because all threads are joined before this
      // block ends.
      threads.emplace_back([&, w] {
        for (int i = 0; i < kAddsEach; ++i) {
          const std::string text = "writer" + std::to_string(w) + " line" + std::to_string(i);
          store->add(memory(text, Json{{"writer", w}, {"line", i}}));
        }
        --writers_left;
      });
    }
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&] {
        while (writers_left > 0) {
          for (const MemoryDoc& d : store->search("writer3 line7", 5)) {
            // Each stored memory has two metadata members and a text starting with "writer", so
            // anything else was read half written. The threads just raise a flag, and the test
            // checks it once they have been joined.
            if (d.metadata.size() != 2 || d.page_content.rfind("writer", 0) != 0) bad_result = true;
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(bad_result);
    EXPECT_EQ(store->size(), static_cast<std::size_t>(kWriters * kAddsEach));
  }
  auto store = place->open_text(kKey, embedder);
  ASSERT_EQ(store->size(), static_cast<std::size_t>(kWriters * kAddsEach));
  // k = 1000 is well above the 160 memories (8 writers, 20 adds each), so all of them come back.
  // Sorting puts equal texts side by side, where adjacent_find() sees a line stored twice.
  std::vector<std::string> all = texts(store->search("anything", 1000));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "no line stored twice";
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kWriters * kAddsEach));
}

// Runs `sql` on the file `file`, outside any store.
void run_sql(const fs::path& file, const std::string& sql) {
  // Takes several statements in one string and stops at the first that fails. The error text
  // belongs to SQLite and is copied before it is freed, and the database is closed before the
  // result is checked, so that a failure does not keep the file open.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// The value of `pragma` (such as "PRAGMA user_version") in `file`, read outside any store.
std::int64_t read_pragma(const fs::path& file, const char* pragma) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, pragma, -1, &statement, nullptr);
  sqlite3_step(statement);
  const std::int64_t version = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return version;
}

// A store as layout version 1 wrote it: no pairs, two memories of 16 dimensions.
void write_version_1_store(const fs::path& file) {
  // Written as an SQL blob literal: 16 floats of 8 hex digits each, 64 bytes, low byte first. The
  // value equals at_angle(0), so the memory added after the upgrade ties with these two and the
  // search must return all three in insertion order.
  std::string embedding = "X'";
  for (int i = 0; i < 16; ++i) embedding += i == 0 ? "0000803F" : "00000000";  // 1.0f, then zeros
  embedding += "'";
  run_sql(file, R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE collection (id INTEGER PRIMARY KEY CHECK (id = 1), name TEXT NOT NULL,
                         embedding_model TEXT NOT NULL, dimension INTEGER NOT NULL);
CREATE TABLE memories (id INTEGER PRIMARY KEY, page_content TEXT NOT NULL, metadata TEXT NOT NULL,
                       embedding BLOB NOT NULL);
INSERT INTO collection VALUES (1, 'player1_blacksmith', 'fake-embedding-1', 16);
INSERT INTO memories (page_content, metadata, embedding) VALUES
  ('the first line', '{"speaker":"player","importance":4}', )sql" + embedding + R"sql(),
  ('the second line', '{"speaker":"npc"}', )sql" + embedding + R"sql();
PRAGMA application_id = 1313882962;
PRAGMA user_version = 1;
)sql");
}

// A store of layout version 1 opens with every memory as it was, and becomes version 2 with an
// incomplete record of pairs; pairs recorded from then on stay recorded.
TEST(VectorStoreLayout, AVersionOneStoreIsUpgradedInPlaceKeepingEveryMemory) {
  TempDir dir;
  write_version_1_store(dir.file());
  EXPECT_EQ(StoreFile::read_pairs(dir.path()), (PairRecord{{}, false})) << "read before the upgrade";
  FakeEmbedder embedder;
  {
    auto store = SqliteVectorStore::open(dir.path(), kKey, embedder.model());
    EXPECT_EQ(store->size(), 2u);
    const auto newest = store->newest(2, 2);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0].doc.page_content, "the second line");
    EXPECT_EQ(newest[1].doc.metadata, (Json{{"speaker", "player"}, {"importance", 4}}));
    EXPECT_EQ(store->recorded_pairs(), (PairRecord{{}, false}));
    store->record_pair(PairIds{"player1", "blacksmith"});
    store->add_embedded(memory("the third line"), at_angle(0));
  }
  EXPECT_EQ(read_pragma(dir.file(), "PRAGMA user_version"), 2);
  auto store = SqliteVectorStore::open(dir.path(), kKey, embedder.model());
  EXPECT_EQ(store->size(), 3u);
  EXPECT_THAT(texts(store->search_embedded(at_angle(0), 5)),
              ElementsAre("the first line", "the second line", "the third line"));
  const PairRecord expected{{PairIds{"player1", "blacksmith"}}, false};
  EXPECT_EQ(store->recorded_pairs(), expected);
  EXPECT_EQ(StoreFile::read_pairs(dir.path()), expected);
}

// A new store records every pair that uses it, once each, completely.
TEST(VectorStoreLayout, ANewStoreRecordsItsPairsCompletely) {
  TempDir dir;
  FakeEmbedder embedder;
  {
    auto store = SqliteVectorStore::open(dir.path(), "a_b_c", embedder.model());
    for (const PairIds& pair : {PairIds{"a_b", "c"}, PairIds{"a", "b_c"}, PairIds{"a_b", "c"}}) store->record_pair(pair);
  }
  const PairRecord expected{{PairIds{"a", "b_c"}, PairIds{"a_b", "c"}}, true};
  EXPECT_EQ(StoreFile::read_pairs(dir.path()), expected);
  EXPECT_EQ(SqliteVectorStore::open(dir.path(), "a_b_c", embedder.model())->recorded_pairs(), expected);
}

// A layout this service does not know may hold what a write would break: refused, unchanged.
TEST(VectorStoreLayout, ANewerLayoutIsRefusedAndLeftAlone) {
  TempDir dir;
  FakeEmbedder embedder;
  SqliteVectorStore::open(dir.path(), kKey, embedder.model())->add_embedded(memory("kept"), at_angle(0));
  run_sql(dir.file(), "PRAGMA user_version = 3");
  try {
    SqliteVectorStore::open(dir.path(), kKey, embedder.model());
    ADD_FAILURE() << "open succeeded";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("layout version 3"));
  }
  EXPECT_THROW(StoreFile::read_pairs(dir.path()), StoreError);
  EXPECT_EQ(read_pragma(dir.file(), "PRAGMA user_version"), 3);
  run_sql(dir.file(), "PRAGMA user_version = 2");
  EXPECT_EQ(SqliteVectorStore::open(dir.path(), kKey, embedder.model())->size(), 1u);
}

// Everything a store answers about its memories: each one in position order with its text and
// its metadata as JSON text (member order and value kinds), and for each query the positions
// and exact similarities found.
std::vector<std::string> answers(const VectorStore& store, const std::vector<std::vector<float>>& queries) {
  std::vector<std::string> lines{"size " + std::to_string(store.size()) + ", dimension " +
                                 std::to_string(store.dimension())};
  // Asking for as many as there are gives all memories, newest first; walking them backwards puts
  // them in position order.
  const auto all = store.newest(store.size(), store.size());
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    lines.push_back(std::to_string(it->position) + " [" + it->doc.page_content + "] " + it->doc.metadata.dump());
  for (const std::vector<float>& query : queries) {
    // A filled store refuses a query of another dimension, so such a query is left out instead of
    // ending the comparison. An empty store has no dimension to clash with and gets each query.
    if (store.size() > 0 && query.size() != store.dimension()) continue;
    std::string line = "search:";
    for (const auto& found : store.search_embedded_scored(query, 5)) {
      // Large enough for any double in hexadecimal form, whose longest, such as
      // -0x1.fffffffffffffp+1023, takes 24 characters.
      char similarity[32];
      std::snprintf(similarity, sizeof similarity, "%a", found.similarity);  // every bit
      line += " " + std::to_string(found.position) + "@" + similarity;
    }
    lines.push_back(line);
  }
  return lines;
}

// A vector of `dimension` floats drawn from `seed`, or zero when `seed` is 0.
std::vector<float> vector_from(unsigned seed, std::size_t dimension) {
  std::vector<float> v(dimension, 0.0f);
  if (seed == 0) return v;
  std::uint32_t state = seed;
  // The sequence is the same at each run, so a failure can be repeated. The upper half of the
  // 32-bit states turns negative in the signed cast, and the division brings the values into -1 to
  // 1. Seed 1 gives 1015568748 first, which becomes about 0.473.
  for (float& x : v) {
    state = state * 1664525u + 1013904223u;
    x = static_cast<float>(static_cast<std::int32_t>(state)) / 2147483648.0f;
  }
  return v;
}

// A store closed and opened again answers exactly as it did while it was open: same memories in
// the same positions, same texts and metadata kinds, same search results to the last bit of
// their similarities. The cases reach the ways a row can lie in the file: texts and embeddings
// spread over several pages, rows spanning many pages, and ids with a gap.
TEST(VectorStoreReopen, AnswersExactlyAsBeforeWhateverTheContents) {
  struct Case {
    const char* what;
    std::size_t dimension;
    std::vector<VectorStore::EmbeddedDoc> memories;
    const char* then_sql = "";  // run on the closed file before the reopen
  };
  const auto doc = [](std::string text, Json metadata, unsigned seed, std::size_t dimension) {
    return VectorStore::EmbeddedDoc{memory(std::move(text), std::move(metadata)), vector_from(seed, dimension)};
  };
  std::vector<Case> cases;
  cases.push_back({"an empty store", 16, {}});
  // "big" is the largest 64-bit unsigned value and would not fit a signed integer, and
  // "whole_float" must come back as 2.0, not 2. Seed 0 in the last memory adds a row with a zero
  // vector.
  cases.push_back({"every metadata kind",
                   16,
                   {doc("kinds", Json{{"text", "player"}, {"count", 3}, {"negative", -7},
                                      {"big", std::uint64_t{18446744073709551615u}}, {"ratio", 0.25},
                                      {"whole_float", 2.0}, {"yes", true}, {"no", false}, {"nothing", nullptr},
                                      {"empty", ""}},
                        1, 16),
                    doc("", Json::object(), 2, 16), doc("zero vector", Json{{"importance", 1}}, 0, 16)}});
  // The lengths are passed because a string made from a bare literal ends at its first NUL byte:
  // 12 for "before", the NUL and "after". Storage that treats texts as C strings would cut them at
  // the same place.
  cases.push_back({"NUL bytes in texts and metadata",
                   16,
                   {doc(std::string("before\0after", 12), Json{{"tag", std::string("a\0b", 3)}}, 3, 16),
                    doc(std::string(3, '\0'), Json{{std::string("k\0ey", 4), 1}}, 4, 16)}});
  // 200,003 bytes need more than three pages even at SQLite's largest page size of 65,536. The
  // short rows on both sides show that reading goes on correctly after the long one.
  cases.push_back({"a text longer than many pages",
                   16,
                   {doc("short", Json{{"n", 1}}, 5, 16), doc(std::string(200000, 'x') + "end", Json{{"n", 2}}, 6, 16),
                    doc("after the long one", Json{{"n", 3}}, 7, 16)}});
  {
    // 6,000 floats of 4 bytes make 24,000 bytes per embedding.
    Case wide{"embeddings wider than a page", 6000, {}};
    for (unsigned i = 1; i <= 5; ++i) wide.memories.push_back(doc("wide " + std::to_string(i), Json{{"i", i}}, i, 6000));
    cases.push_back(std::move(wide));
  }
  {
    Case many{"many memories of 1,536 dimensions", 1536, {}};
    for (unsigned i = 1; i <= 300; ++i)
      many.memories.push_back(doc("line " + std::to_string(i), Json{{"i", i}}, i % 7 == 0 ? 0 : i, 1536));
    cases.push_back(std::move(many));
  }
  {
    // Of the ids 1 to 50 the statement removes 2 to 40, which is 39 rows. Ids 1 and 41 to 50
    // remain, the 11 that are checked after the reopen.
    Case gap{"ids with a gap", 16, {}, "DELETE FROM memories WHERE id BETWEEN 2 AND 40"};
    for (unsigned i = 1; i <= 50; ++i) gap.memories.push_back(doc("line " + std::to_string(i), Json{{"i", i}}, i, 16));
    cases.push_back(std::move(gap));
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // In the case of 300 memories, numbers 101 and 202 were made from these same seeds, so each
    // query there has an exact match far into the store.
    std::vector<std::vector<float>> queries{vector_from(101, c.dimension), vector_from(202, c.dimension)};
    std::vector<std::string> before;
    {
      auto store = SqliteVectorStore::open(dir.path(), kKey, "fake-embedding-1");
      if (!c.memories.empty()) store->add_embedded_batch(c.memories);
      before = answers(*store, queries);
    }
    if (*c.then_sql != '\0') {
      run_sql(dir.file(), c.then_sql);
      // What the store answers is then what it held, less the removed rows.
      auto store = SqliteVectorStore::open(dir.path(), kKey, "fake-embedding-1");
      // Replaces the answers taken before the rows were removed, which can no longer hold. This
      // store is closed at the end of the block, so the comparison below is again between two
      // separate opens.
      before = answers(*store, queries);
      ASSERT_EQ(store->size(), 11u);
    }
    auto reopened = SqliteVectorStore::open(dir.path(), kKey, "fake-embedding-1");
    EXPECT_EQ(answers(*reopened, queries), before);
    EXPECT_EQ(reopened->size(), c.then_sql[0] != '\0' ? 11u : c.memories.size());
  }
}

// A new store's file, once closed, takes little more than its memories' own bytes (text,
// metadata JSON, float32 vector), from one memory to many saved one by one as saves are.
TEST(VectorStoreLayout, ANewStoreFileTakesLittleMoreThanItsMemories) {
  std::mt19937 rng(7);
  for (const std::size_t count : {1, 200}) {
    SCOPED_TRACE(std::to_string(count) + " memories");
    TempDir dir;
    std::size_t own_bytes = 0;
    {
      auto store = SqliteVectorStore::open(dir.path(), kKey, "fake-embedding-1");
      for (std::size_t i = 0; i < count; ++i) {
        // A line of 60 to 140 bytes and some 200 bytes of metadata, as a saved line has.
        const MemoryDoc doc = memory(std::string(std::uniform_int_distribution<std::size_t>(60, 140)(rng), 'w'),
                                     Json{{"speaker", "player"}, {"timestamp", "2024-05-01T12:30:45.123456"},
                                          {"emotion", "curious"}, {"importance", 3}, {"type", "question"},
                                          {"tags", "trade, caravan, wolves, the old mill, charcoal, the watch"},
                                          {"topic", "news from the eastern pass"}});
        own_bytes += doc.page_content.size() + doc.metadata.dump().size() + 1536 * sizeof(float);
        store->add_embedded(doc, vector_from(static_cast<unsigned>(i + 1), 1536));
      }
    }
    ASSERT_FALSE(fs::exists(dir.file().string() + "-wal")) << "the close copies the log in";
    const auto file_bytes = fs::file_size(dir.file());
    if (count == 1) {
      EXPECT_LE(file_bytes, 16u * 1024) << "a one-memory store stays small";
    } else {
      // 16 KiB pages, one row in each half page, took 1.32 times the memories' bytes.
      EXPECT_LE(static_cast<double>(file_bytes), 1.1 * static_cast<double>(own_bytes));
    }
  }
}

// A store made with pages of 16 KiB, as stores were before pages of 2 KiB, keeps them: it answers
// exactly as a new store holding the same memories does, before and after a reopen, takes new
// memories and keeps them across a reopen.
TEST(VectorStoreReopen, AStoreOfSixteenKiBPagesAnswersAsANewOne) {
  std::vector<VectorStore::EmbeddedDoc> memories;
  for (unsigned i = 1; i <= 40; ++i)
    memories.push_back({memory("line " + std::to_string(i) + std::string(i * 7, 'x'), Json{{"i", i}, {"speaker", "npc"}}),
                        vector_from(i % 9 == 0 ? 0 : i, 1536)});
  const VectorStore::EmbeddedDoc later{memory("a later line", Json{{"i", 41}}), vector_from(41, 1536)};
  const std::vector<std::vector<float>> queries{vector_from(101, 1536), vector_from(202, 1536), later.embedding};

  TempDir former, fresh;
  // What the open did to a new file before: 16 KiB pages, set before the first write.
  run_sql(former.file(), "PRAGMA page_size = 16384; PRAGMA journal_mode = WAL");
  for (const TempDir* dir : {&former, &fresh})
    SqliteVectorStore::open(dir->path(), kKey, "fake-embedding-1")->add_embedded_batch(memories);
  auto former_store = SqliteVectorStore::open(former.path(), kKey, "fake-embedding-1");
  auto fresh_store = SqliteVectorStore::open(fresh.path(), kKey, "fake-embedding-1");
  EXPECT_EQ(answers(*former_store, queries), answers(*fresh_store, queries));
  former_store->add_embedded(later.doc, later.embedding);
  fresh_store->add_embedded(later.doc, later.embedding);
  former_store.reset();
  fresh_store.reset();

  EXPECT_EQ(read_pragma(former.file(), "PRAGMA page_size"), 16384);
  EXPECT_EQ(read_pragma(fresh.file(), "PRAGMA page_size"), 2048);
  EXPECT_EQ(read_pragma(former.file(), "PRAGMA user_version"), 2);
  const auto reopened = SqliteVectorStore::open(former.path(), kKey, "fake-embedding-1");
  EXPECT_EQ(reopened->size(), 41u);
  EXPECT_EQ(answers(*reopened, queries),
            answers(*SqliteVectorStore::open(fresh.path(), kKey, "fake-embedding-1"), queries));
}

// A store whose rows are damaged is refused whole, naming the file and what is wrong, and the
// refusal changes nothing: once the row is mended, every memory is there.
TEST(VectorStoreReopen, RefusesADamagedStoreAndLeavesItAlone) {
  // `damage` is run on the closed file, and the message must carry each of the parts. The rows
  // have the ids 1 to 3, in the order they are added below.
  struct Case {
    const char* what;
    const char* damage;
    std::vector<std::string> message_parts;
  };
  const std::vector<Case> cases = {
      {"a short embedding", "UPDATE memories SET embedding = X'00' WHERE id = 2",
       {"memory 2 has a 1-byte embedding", "16 float32 values"}},
      {"an embedding stored as text", "UPDATE memories SET embedding = 'abc' WHERE id = 3",
       {"memory 3 has a 3-byte embedding"}},
      {"an embedding stored as a number", "UPDATE memories SET embedding = 7 WHERE id = 2",
       {"memory 2 has a 1-byte embedding"}},
      {"an empty embedding", "UPDATE memories SET embedding = X'' WHERE id = 1", {"memory 1 has a 0-byte embedding"}},
      {"memories without a dimension", "UPDATE collection SET dimension = 0", {"records no vector dimension"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<std::string> before;
    {
      auto store = SqliteVectorStore::open(dir.path(), kKey, "fake-embedding-1");
      for (int i = 0; i < 3; ++i) store->add_embedded(memory("line " + std::to_string(i)), at_angle(10 * i));
      before = answers(*store, {at_angle(0)});
    }
    // The copies lie in the same file, so the store is opened with two tables it does not know,
    // and the refusal must still be about the damage. A table made this way keeps the values but
    // not the constraints, which is why the mending refills the original tables instead of
    // renaming the copies.
    run_sql(dir.file(), "CREATE TABLE kept AS SELECT * FROM memories; CREATE TABLE kept_collection AS SELECT * FROM collection");
    run_sql(dir.file(), c.damage);
    try {
      SqliteVectorStore::open(dir.path(), kKey, "fake-embedding-1");
      ADD_FAILURE() << "open succeeded";
    } catch (const StoreError& e) {
      EXPECT_THAT(e.what(), HasSubstr(dir.file().string()));
      for (const std::string& part : c.message_parts) EXPECT_THAT(e.what(), HasSubstr(part));
    }
    run_sql(dir.file(),
            "DELETE FROM memories; INSERT INTO memories SELECT * FROM kept; DROP TABLE kept;"
            "DELETE FROM collection; INSERT INTO collection SELECT * FROM kept_collection; DROP TABLE kept_collection");
    // The store lives until the end of the statement, long enough for answers() to use it. Equal
    // answers show that the refused open neither dropped nor rewrote anything.
    EXPECT_EQ(answers(*SqliteVectorStore::open(dir.path(), kKey, "fake-embedding-1"), {at_angle(0)}), before);
  }
}

// The catalogue's erase removes a pair whole, never a place outside the root, and what an
// interrupted erase left goes at the next prepare(); a pair whose key happens to start like
// such a leftover stays.
TEST(SqliteCatalogueErase, RemovesThePairWholeAndNothingElse) {
  TempDir dir;
  FakeEmbedder embedder;
  SqliteCatalogue catalogue(dir.path(), embedder.model());
  catalogue.prepare();
  // The second key begins like the name of an unfinished erase but is a pair of its own. Each
  // store closes at the end of its turn, so no file of "p_n" is open when the pair is erased.
  for (const std::string key : {"p_n", ".erasing-x_y"}) {
    std::unique_ptr<VectorStore> store = catalogue.open(key);
    store->add_embedded(memory("a line of " + key), at_angle(0));
  }
  fs::create_directories(dir.path() / ".erasing-12-3" / "leftover");
  fs::create_directories(dir.path() / "outside_pair");
  // The unfinished erase is not listed, though it lies in the same directory, while an empty
  // directory with an ordinary name is. The list is sorted, and "." comes before the letters.
  EXPECT_EQ(catalogue.keys(), (std::vector<std::string>{".erasing-x_y", "outside_pair", "p_n"}));

  EXPECT_TRUE(catalogue.erase("p_n"));
  EXPECT_EQ(catalogue.find("p_n"), StoreCatalogue::PairState::unknown);
  // Erasing a pair that is not there is no error; false tells the caller that there was nothing to
  // remove.
  EXPECT_FALSE(catalogue.erase("p_n"));
  // As paths these would mean the root itself, the directory above it or a place further down.
  // They are refused as bad arguments before anything is looked up, so "../outside_pair" must
  // throw whether or not such a directory exists.
  for (const std::string key : {"", ".", "..", "../outside_pair", "a/b"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(catalogue.erase(key), std::invalid_argument);
  }
  // Stands for the next start of the service. The leftover goes together with what is in it, while
  // the pair with the similar name keeps its one memory.
  catalogue.prepare();
  EXPECT_FALSE(fs::exists(dir.path() / ".erasing-12-3"));
  EXPECT_EQ(catalogue.keys(), (std::vector<std::string>{".erasing-x_y", "outside_pair"}));
  EXPECT_EQ(catalogue.summarize(".erasing-x_y").count, 1u);
  EXPECT_EQ(catalogue.open("p_n")->size(), 0u) << "the erased pair came back with its memories";
}

// The suites made with plain TEST are missing here on purpose: they work on the SQLite file or
// catalogue directly and have no PostgreSQL counterpart in these cases.
INSTANTIATE_TEST_SUITE_P(Backends, VectorStoreSearch, ::testing::Values(Backend::sqlite, Backend::postgres), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, VectorStorePersistence, ::testing::Values(Backend::sqlite, Backend::postgres),
                         backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, VectorStoreAdd, ::testing::Values(Backend::sqlite, Backend::postgres), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, VectorStoreConcurrency, ::testing::Values(Backend::sqlite, Backend::postgres),
                         backend_name);

}  // namespace
}  // namespace npc
