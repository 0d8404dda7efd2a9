/*
 * Gives the fuzz targets one process-wide service that runs in a private temporary directory
 * against a fake model server, and puts it back to a blank state between inputs. The first call of
 * service() builds everything, and the other functions rely on the root path and the redirected
 * standard output it leaves behind. A target calls service() first, drives one input, then calls
 * check_tree() before reset_service(), which deletes the directories that the check inspects.
 * Broken expectations and failed system calls in the set-up end in fail(), which aborts the
 * process.
 */
#include "clients/store/sqlite/catalogue_index.hpp"
#include "fuzz_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include "log/log.hpp"
#include "main/startup.hpp"
#include "routes/npc_chat.hpp"

namespace npc::fuzz {

namespace fs = std::filesystem;

namespace {

fs::path& root_dir() {
  static fs::path root;
  return root;
}

void remove_root() {
  // With an error code the removal reports failure instead of throwing; an exception leaving an
  // exit handler would terminate the process.
  std::error_code ignored;
  if (!root_dir().empty()) fs::remove_all(root_dir(), ignored);
}

fs::path make_root() {
  std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  // mkdtemp needs the six trailing X characters and overwrites them in place, so `pattern` holds
  // the real path afterwards.
  std::string pattern = base + "/npc-recall-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary directory under " + base);
  return fs::path(pattern);
}

// Sends standard output to <root>/console.txt, appending, so that truncating the file keeps
// the writes at its start.
void capture_stdout(const fs::path& file) {
  // Text buffered before the switch goes to the old standard output, not into the file whose bytes
  // are counted.
  std::fflush(stdout);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0600);
  if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) fail("cannot redirect standard output to " + file.string());
  ::close(fd);
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

void fail(std::string_view what) {
  // A string_view need not end in a null byte, so the length is passed as the precision.
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

void note(std::string_view what) {
  static const bool verbose = std::getenv("NPC_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "fuzz note: %.*s\n", static_cast<int>(what.size()), what.data());
}

void note_failure(const std::exception_ptr& failure) {
  // Rethrowing a null exception_ptr is undefined, so a task that succeeded returns here.
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    note(std::string("failed: ") + e.what());
  } catch (...) {
    note("failed with a value that is not a std::exception");
  }
}

testing::FakeLlmServer& service() {
  static testing::FakeLlmServer* fake = [] {
    root_dir() = make_root();
    // Registered after root_dir() has built its static path, so the handler runs before that path
    // is destroyed. abort() runs no exit handlers, so after fail() the directory stays on disk.
    std::atexit(remove_root);
    fs::create_directories(root_dir() / "work");
    fs::current_path(root_dir() / "work");
    capture_stdout(root_dir() / "console.txt");
    // NPC_FUZZ_VERBOSE keeps the logger's lines, to see why requests fail.
    if (std::getenv("NPC_FUZZ_VERBOSE") == nullptr) logger()->set_level(spdlog::level::off);
    // Never destroyed: worker threads may still hold keep-alive connections to it at exit.
    auto* server = new testing::FakeLlmServer();
    server->set_recording(false);
    ::setenv("OPENAI_BASE_URL", server->openai_base_url().c_str(), 1);
    ::setenv("OLLAMA_HOST", server->ollama_host().c_str(), 1);
    setup_dialogue_service("sk-fuzz-0123456789");
    return server;
  }();
  return *fake;
}

// Takes the size from the file behind the descriptor, after flushing what stdio still buffers.
// reset_service() empties the file once it exceeds 64 MiB, so compare two sizes only when no reset
// lies between them.
std::size_t console_size() {
  std::fflush(stdout);
  struct stat info {};
  if (::fstat(STDOUT_FILENO, &info) != 0) fail("cannot stat standard output");
  return static_cast<std::size_t>(info.st_size);
}

void check_tree() {
  const fs::path& root = root_dir();
  if (entries(root) != std::set<std::string>{"console.txt", "work"})
    fail("something appeared beside the working directory in " + root.string());
  const fs::path work = root / "work";
  // The comparison is exact: a missing vector_stores fails just as an extra entry does.
  if (entries(work) != std::set<std::string>{"vector_stores"})
    fail("the working directory holds more than ./vector_stores");
  const fs::path stores = work / "vector_stores";
  // symlink_status does not follow links, so a link to a directory fails here too.
  if (!fs::is_directory(fs::symlink_status(stores))) fail("./vector_stores is not a directory");
  for (const auto& pair : fs::directory_iterator(stores)) {
    // The catalogue's index of pairs and its journal files.
    if (pair.path().filename().string().starts_with(CatalogueIndex::kFileName) && fs::is_regular_file(pair.symlink_status()))
      continue;
    if (!fs::is_directory(pair.symlink_status()))
      fail("./vector_stores holds something that is not a pair directory: " + pair.path().filename().string());
    for (const auto& item : fs::directory_iterator(pair.path()))
      if (fs::is_directory(item.symlink_status()))
        fail("a pair directory holds a directory: " + item.path().string());
  }
}

void reset_service() {
  testing::FakeLlmServer& fake = service();
  fake.on_chat(nullptr);
  fake.on_embeddings(nullptr);
  fake.on_ollama(nullptr);
  fake.set_delay(std::chrono::milliseconds{0});
  const fs::path stores = root_dir() / "work" / "vector_stores";
  // The set-up is repeated only when the last input left an open store or an entry on disk.
  if (NPCChatRouter::vector_stores().size() > 0 || !fs::is_empty(stores)) {
    // Setting up anew clears the registry, which closes the stores, and makes the route table anew.
    setup_dialogue_service("sk-fuzz-0123456789");
    for (const auto& pair : fs::directory_iterator(stores)) fs::remove_all(pair.path());
  }
  // Keeps the console file small over millions of inputs.
  if (console_size() > (std::size_t{64} << 20) && ::ftruncate(STDOUT_FILENO, 0) != 0)
    fail("cannot truncate the console file");
}

}  // namespace npc::fuzz
