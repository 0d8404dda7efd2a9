// What the service does when its disk misbehaves: a pair path it cannot use, a store file that
// is not a store, a directory it may not write, and a full disk. The failing pair's requests
// end with 500, nothing already stored is lost or overwritten, other pairs go on working, and
// the pair works again once the disk does.
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service_fixture.hpp"

namespace npc::testing {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// "ok" when SQLite finds the file sound, else what it found (or why it could not look).
std::string integrity_of(const fs::path& file) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW)
      result = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    else
      result = sqlite3_errmsg(db);
    sqlite3_finalize(check);
  }
  sqlite3_close(db);
  return result;
}

std::set<std::string> contents_of(const Json& docs) {
  std::set<std::string> out;
  for (const Json& doc : docs) out.insert(doc["page_content"].get<std::string>());
  return out;
}

class DiskFaults : public ServiceFixture {
 protected:
  void TearDown() override {
    // The service keeps its stores open for the life of the process: detach, do not wait.
    for (auto point = mounts_.rbegin(); point != mounts_.rend(); ++point) ::umount2(point->c_str(), MNT_DETACH);
    for (const fs::path& dir : locked_) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    ServiceFixture::TearDown();
  }

  // Makes `dir` unwritable for this process. Permissions do not bind root, so as root it becomes a
  // read-only bind mount of itself; otherwise its mode becomes 0500. Returns why it cannot be done,
  // or "" once done.
  std::string lock(const fs::path& dir) {
    const fs::path at = fs::absolute(dir);
    if (::geteuid() != 0) {
      fs::permissions(at, fs::perms::owner_read | fs::perms::owner_exec);
      locked_.push_back(at);
      return "";
    }
    if (::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return std::string("cannot bind-mount as root: ") + std::strerror(errno);
    mounts_.push_back(at);
    if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return std::string("cannot remount read-only: ") + std::strerror(errno);
    return "";
  }

  void unlock(const fs::path& dir) {
    const fs::path at = fs::absolute(dir);
    if (::geteuid() != 0) {
      fs::permissions(at, fs::perms::owner_all);
      return;
    }
    ASSERT_EQ(::umount2(at.c_str(), 0), 0) << std::strerror(errno);
    mounts_.erase(std::find(mounts_.begin(), mounts_.end(), at));
  }

  // A store with one memory, written and closed as an earlier run of the service would leave it.
  void leave_store_behind(const std::string& key, const std::string& line) {
    fs::create_directories(pair_dir(key));
    auto store = open_outside(pair_dir(key), key);
    MemoryDoc doc;
    doc.page_content = line;
    doc.metadata = Json{{"speaker", "player"}, {"importance", 3}};
    store->add_embedded(doc, FakeLlmServer::embed_text(line, 64));
  }

  std::vector<fs::path> mounts_;
  std::vector<fs::path> locked_;
};

TEST_F(DiskFaults, PairPathThatIsAFileFailsOnlyThatPair) {
  write_bytes(pair_dir("in_the_way"), "a file where the pair directory should be");
  EXPECT_EQ(post("/save/in/the_way", save_body()).status, 500);
  EXPECT_EQ(read_bytes(pair_dir("in_the_way")), "a file where the pair directory should be");
  EXPECT_EQ(NPCChatRouter::vector_stores().size(), 0u);
  EXPECT_EQ(post("/save/out/of_the_way", save_body()).status, 200);

  fs::remove(pair_dir("in_the_way"));
  EXPECT_EQ(post("/save/in/the_way", save_body()).status, 200);
  EXPECT_EQ(stored("in_the_way"), 1u);
}

// A store file the service cannot read is refused on every request, never replaced, and the
// pair opens as soon as the file is put right.
TEST_F(DiskFaults, UnreadableStoreFilesAreRefusedAndLeftAlone) {
  leave_store_behind("good_copy", "the lantern hangs by the door");
  const std::string real_store = read_bytes(pair_dir("good_copy") / "memories.sqlite3");
  // The header records the page size, big-endian, at bytes 16 and 17.
  const std::size_t first_page =
      static_cast<std::size_t>(static_cast<unsigned char>(real_store.at(16))) << 8 | static_cast<unsigned char>(real_store.at(17));
  ASSERT_GT(real_store.size(), first_page);

  struct Row {
    const char* name;
    std::function<void(const fs::path&)> spoil;  // makes the store file at the path
  };
  const std::vector<Row> rows = {
      {"text", [](const fs::path& file) { write_bytes(file, "these are notes, not memories\n"); }},
      {"first_page_only", [&](const fs::path& file) { write_bytes(file, real_store.substr(0, first_page)); }},
      {"zeroed_header", [&](const fs::path& file) { write_bytes(file, std::string(100, '\0') + real_store.substr(100)); }},
      {"another_programs_database",
       [](const fs::path& file) {
         sqlite3* db = nullptr;
         sqlite3_open(file.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE scores (player TEXT, points INTEGER)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
      {"a_directory", [](const fs::path& file) { fs::create_directory(file); }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string key = "spoilt_" + std::to_string(n++);
    const fs::path file = pair_dir(key) / "memories.sqlite3";
    fs::create_directories(pair_dir(key));
    row.spoil(file);
    const std::string before = fs::is_regular_file(file) ? read_bytes(file) : "";

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(post("/save/spoilt/" + key.substr(7), save_body()).status, 500);
    EXPECT_EQ(post("/prompt/spoilt/" + key.substr(7), prompt_body()).status, 500);
    ::testing::internal::GetCapturedStdout();
    if (fs::is_regular_file(file)) {
      EXPECT_TRUE(read_bytes(file) == before) << "a file that is not a memory store was changed by the attempt to open it";
    }
    EXPECT_EQ(post("/save/other/pair", save_body()).status, 200);

    fs::remove_all(file);
    EXPECT_EQ(post("/save/spoilt/" + key.substr(7), save_body()).status, 200);
  }
}

TEST_F(DiskFaults, PairDirectoryThatCannotBeWritten) {
  // A new pair whose directory exists but may not be written.
  fs::create_directories(pair_dir("locked_new"));
  if (std::string why = lock(pair_dir("locked_new")); !why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(post("/save/locked/new", save_body()).status, 500);
  EXPECT_TRUE(fs::is_empty(pair_dir("locked_new")));
  unlock(pair_dir("locked_new"));
  EXPECT_EQ(post("/save/locked/new", save_body()).status, 200);

  // A pair stored by an earlier run, whose directory may no longer be written.
  leave_store_behind("locked_old", "the ferryman wants two coins");
  const std::string before = read_bytes(pair_dir("locked_old") / "memories.sqlite3");
  if (std::string why = lock(pair_dir("locked_old")); !why.empty()) GTEST_SKIP() << why;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(post("/prompt/locked/old", prompt_body("how much for the ferry?", false)).status, 500);
  EXPECT_EQ(post("/save/locked/old", save_body("I paid him")).status, 500);
  ::testing::internal::GetCapturedStdout();
  unlock(pair_dir("locked_old"));
  EXPECT_EQ(read_bytes(pair_dir("locked_old") / "memories.sqlite3"), before);

  TestReply found = post("/prompt/locked/old", prompt_body("how much for the ferry?", false));
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(contents_of(found.json()["context"]["memory_docs"]), std::set<std::string>{"the ferryman wants two coins"});
  EXPECT_EQ(post("/save/locked/old", save_body("I paid him")).status, 200);
  EXPECT_EQ(stored("locked_old"), 2u);
}

TEST_F(DiskFaults, FullDiskFailsSavesButKeepsMemoriesAndRecovers) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path root = fs::absolute("vector_stores");
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  mounts_.push_back(root);

  ASSERT_EQ(post("/save/disk/full", save_body("first, the mill burned")).status, 200);
  ASSERT_EQ(post("/save/disk/full", save_body("then the granary flooded")).status, 200);

  // Fill what is left, down to the last byte the file system gives.
  {
    std::FILE* filler = std::fopen((root / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    std::setvbuf(filler, nullptr, _IONBF, 0);
    const std::string block(64 * 1024, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    while (std::fwrite("f", 1, 1, filler) == 1) {
    }
    std::fclose(filler);
  }
  std::printf("[ figures ] tmpfs of 2 MiB: store %ju bytes, filler %ju bytes\n",
              static_cast<std::uintmax_t>(fs::file_size(root / "disk_full" / "memories.sqlite3") +
                                          fs::file_size(root / "disk_full" / "memories.sqlite3-wal")),
              static_cast<std::uintmax_t>(fs::file_size(root / "filler")));

  // Lines longer than a block of the file system: the log's last block may still have room for
  // the one page a short line changes, and a commit that fits there succeeds, full disk or not.
  const std::string long_enough(5000, '.');
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(post("/save/disk/full", save_body("and then the well ran dry" + long_enough)).status, 500);
  EXPECT_EQ(post("/chat/disk/full", chat_body("what happened to the well?" + long_enough, true)).status, 500);
  EXPECT_EQ(post("/save/disk/new", save_body("a pair that cannot be made now")).status, 500);
  TestReply during = post("/prompt/disk/full", prompt_body("mill granary well", false));
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(during.status, 200) << "memories stay readable while the disk is full";
  EXPECT_EQ(contents_of(during.json()["context"]["memory_docs"]),
            (std::set<std::string>{"first, the mill burned", "then the granary flooded"}));
  EXPECT_EQ(stored("disk_full"), 2u);

  fs::remove(root / "filler");
  EXPECT_EQ(post("/save/disk/full", save_body("at last the rain came")).status, 200);
  EXPECT_EQ(post("/save/disk/new", save_body("a pair made once there is room")).status, 200);
  TestReply after = post("/prompt/disk/full", prompt_body("mill granary well rain", false));
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(contents_of(after.json()["context"]["memory_docs"]),
            (std::set<std::string>{"first, the mill burned", "then the granary flooded", "at last the rain came"}));
  EXPECT_EQ(integrity_of(root / "disk_full" / "memories.sqlite3"), "ok");

  // What a restart would read: the file alone, opened afresh.
  auto reopened = open_outside(root / "disk_full", "disk_full");
  EXPECT_EQ(reopened->size(), 3u);
}

}  // namespace
}  // namespace npc::testing
