// npc-recall-admin's restore of a backup that someone else made, changed to mislead it: links
// that lead out of the backup, pair names that are paths, a database that is not a store, a
// file that is no database, a manifest that lies. Each is refused whole: no store root appears,
// no staging directory is left, and nothing outside the backup changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "backup.hpp"
#include "clients/store/sqlite/sqlite_vector_store.hpp"
#include "clients/store/sqlite/store_file.hpp"
#include "sqlite_script.hpp"
#include "service_process.hpp"

namespace npc {
namespace {

namespace fs = std::filesystem;
using admin::AdminError;

// Each store here is opened under this one model name, so a differing model plays no part in the
// refusals.
constexpr const char* kModel = "fake-embedding-1";

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before anything reads it. Existing content is replaced.
void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

using testing::run_sql;

void write_manifest(const fs::path& backup, const std::string& text) { write_bytes(backup / admin::BACKUP_MANIFEST, text); }

// Members are public because the cases' lambdas reach them through a HostileBackup reference,
// which protected access would not allow from the derived test class.
class HostileBackup : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "npc-hostile-backup-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so `pattern` holds the real directory
    // name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // A store outside the backup, which a link in the backup may lead to.
    fs::create_directories(dir_ / "elsewhere" / "eve_mara");
    SqliteVectorStore::open(dir_ / "elsewhere" / "eve_mara", "eve_mara", kModel)
        ->add_embedded(MemoryDoc{"a secret of another root", Json::object()}, {1.0f, 0.0f});
    // Read after the temporary store above has been let go, and compared byte for byte after each
    // case.
    outside_before_ = testing::read_file(StoreFile::in(dir_ / "elsewhere" / "eve_mara"));
    // A sound backup of one pair with two memories, for each case to change.
    fs::create_directories(dir_ / "live" / "ann_smith");
    auto store = SqliteVectorStore::open(dir_ / "live" / "ann_smith", "ann_smith", kModel);
    store->add_embedded(MemoryDoc{"one", Json::object()}, {1.0f, 0.0f});
    store->add_embedded(MemoryDoc{"two", Json::object()}, {0.0f, 1.0f});
    // Lets go of the store before it is backed up, so both memories are copied from a store nobody
    // here holds open.
    store.reset();
    admin::backup_stores(dir_ / "live", backup());
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path backup() const { return dir_ / "backup"; }
  // SetUp never creates this path, so if it exists after a restore, the restore made it.
  fs::path restored() const { return dir_ / "restored"; }

  fs::path dir_;
  std::string outside_before_;
};

// The control for the cases below: the unchanged backup restores, so a refusal there comes from
// what the case changed.
TEST_F(HostileBackup, TheSoundBackupRestores) {
  const auto copied = admin::restore_stores(backup(), restored());
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].count, 2u);
  EXPECT_EQ(SqliteVectorStore::open(restored() / "ann_smith", "ann_smith", kModel)->size(), 2u);
}

TEST_F(HostileBackup, EveryMisleadingBackupIsRefusedWhole) {
  struct Case {
    const char* name;
    std::function<void(const HostileBackup&)> mislead;
  };
  const std::vector<Case> cases = {
      {"a pair directory that links to a store elsewhere",
       [](const HostileBackup& t) {
         // The real directory makes way for a link of the same name. The count of 1 matches the
         // store behind the link, so a count check alone would not refuse it.
         fs::remove_all(t.backup() / "ann_smith");
         fs::create_directory_symlink(t.dir_ / "elsewhere" / "eve_mara", t.backup() / "ann_smith");
         write_manifest(t.backup(), R"({"stores": [{"memory_key": "ann_smith", "count": 1}]})");
       }},
      {"a store file that links to a store elsewhere",
       [](const HostileBackup& t) {
         // Here the pair's directory stays real and only the file inside it is a link, again with
         // a matching count.
         const fs::path file = StoreFile::in(t.backup() / "ann_smith");
         fs::remove(file);
         fs::create_symlink(StoreFile::in(t.dir_ / "elsewhere" / "eve_mara"), file);
         write_manifest(t.backup(), R"({"stores": [{"memory_key": "ann_smith", "count": 1}]})");
       }},
      {"a pair named ..",
       [](const HostileBackup& t) { write_manifest(t.backup(), R"({"stores": [{"memory_key": "..", "count": 2}]})"); }},
      {"a pair named as a path out of the root",
       [](const HostileBackup& t) {
         // From the backup root this path climbs out of ann_smith and then out of the backup,
         // ending at elsewhere/eve_mara, a real store with one memory, as the manifest says.
         write_manifest(t.backup(), R"({"stores": [{"memory_key": "ann_smith/../../elsewhere/eve_mara", "count": 1}]})");
       }},
      {"a database that is not a store",
       [](const HostileBackup& t) {
         // The new database has a `memories` table with two rows, agreeing with the untouched
         // manifest's count; only its columns differ from a store's.
         const fs::path file = StoreFile::in(t.backup() / "ann_smith");
         fs::remove(file);
         run_sql(file, "CREATE TABLE memories (anything); INSERT INTO memories VALUES (1), (2);");
       }},
      {"a store file that is no database",
       [](const HostileBackup& t) {
         // A SQLite database starts with a fixed header text, which a run of x's lacks.
         write_bytes(StoreFile::in(t.backup() / "ann_smith"), std::string(8192, 'x'));
       }},
      {"a manifest that counts more memories than the store holds",
       [](const HostileBackup& t) {
         write_manifest(t.backup(), R"({"stores": [{"memory_key": "ann_smith", "count": 3}]})");
       }},
      {"a manifest that names a pair the backup lacks",
       [](const HostileBackup& t) {
         // The entry for ann_smith is correct, so this also checks that one bad entry refuses the
         // sound pair with it. A count of 0 must not let the absent store pass as an empty one.
         write_manifest(t.backup(), R"({"stores": [{"memory_key": "ann_smith", "count": 2},
                                                   {"memory_key": "bob_smith", "count": 0}]})");
       }},
      {"a manifest with a negative count",
       [](const HostileBackup& t) {
         write_manifest(t.backup(), R"({"stores": [{"memory_key": "ann_smith", "count": -2}]})");
       }},
      {"a manifest that is no JSON", [](const HostileBackup& t) { write_manifest(t.backup(), "{\"stores\": [}"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest sets the fixture up once per test, so each case rebuilds it by hand to start from
    // a sound backup. The last directory is left to the framework's own TearDown.
    TearDown();
    SetUp();
    c.mislead(*this);
    try {
      // Either exception type below counts as a refusal; returning normally is recorded as a
      // failure, and the loop goes on to the next case.
      admin::restore_stores(backup(), restored());
      ADD_FAILURE() << "restored";
    } catch (const AdminError&) {
    } catch (const fs::filesystem_error&) {
    }
    EXPECT_FALSE(fs::exists(restored())) << "a store root appeared";
    // Searches the directory that would contain the restored root, where a leftover staging
    // directory would stand beside it.
    for (const auto& entry : fs::directory_iterator(dir_))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".restoring")) << "a staging directory was left";
    EXPECT_EQ(testing::read_file(StoreFile::in(dir_ / "elsewhere" / "eve_mara")), outside_before_)
        << "the store outside the backup changed";
  }
}

}  // namespace
}  // namespace npc
