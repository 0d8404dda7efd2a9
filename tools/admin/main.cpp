// npc-recall-admin: backups of the pairs' stores while the service runs, their restore, and the
// import of the stores into the shared database.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "backup.hpp"
#include "clients/models/openai_client.hpp"
#include "clients/store/sqlite/sqlite_catalogue.hpp"
#if NPC_WITH_POSTGRES
#include "clients/store/postgres/postgres_catalogue.hpp"
#include "import_sqlite.hpp"
#endif

#ifndef NPC_RECALL_VERSION
// The fallback must be a string literal as well, because --version joins it to its neighbours at
// compile time.
#define NPC_RECALL_VERSION "unknown"
#endif

namespace {

constexpr const char* kUsage =
    "usage: npc-recall-admin backup DEST [--store-dir DIR]\n"
    "       npc-recall-admin restore SRC [--store-dir DIR]\n"
    "       npc-recall-admin import-sqlite DIR\n"
    "       npc-recall-admin --help | --version\n"
    "\n"
    "backup   copies every pair's store under DIR into DEST/<key>/memories.sqlite3, each a\n"
    "         consistent snapshot, while the service runs. DEST must not exist or be empty.\n"
    "restore  copies the backup in SRC into DIR, which must not exist or be empty. Stop the\n"
    "         service first, and start it on DIR afterwards.\n"
    "import-sqlite  copies every pair's store under DIR into the database that\n"
    "         NPC_RECALL_DATABASE_URL names, each pair in one transaction. A pair the database\n"
    "         already holds gets only the memories past those it holds, once they are checked\n"
    "         to be the same, so running it again copies nothing. A store that cannot be read\n"
    "         or whose pair holds other memories in the database is refused and reported;\n"
    "         the exit status is then 1.\n"
#if !NPC_WITH_POSTGRES
    "         Not in this build: it has no PostgreSQL backend.\n"
#endif
    "--store-dir DIR is ./vector_stores by default, the service's own store root.\n";

// Status 2 tells a wrong command line from work that was tried and failed, which ends with 1.
int usage_error(const std::string& reason) {
  std::cerr << "npc-recall-admin: " << reason << "\n\n" << kUsage;
  return 2;
}

// Copies the stores under `store_dir` into the database and reports each pair.
int import_into_database(const std::filesystem::path& store_dir) {
#if !NPC_WITH_POSTGRES
  (void)store_dir;
  // The command is still recognised in such a build and ends with 1 rather than 2, since the
  // command line itself was right.
  std::cerr << "npc-recall-admin: import-sqlite: this build has no PostgreSQL backend\n";
  return 1;
#else
  const char* url = std::getenv("NPC_RECALL_DATABASE_URL");
  // An unset variable and an empty one are treated alike, before a connection is tried.
  if (url == nullptr || *url == '\0') return usage_error("import-sqlite needs NPC_RECALL_DATABASE_URL");
  // One connection is enough, because import_sqlite copies the pairs one after another.
  npc::PostgresCatalogue database(url, npc::EMBEDDING_MODEL, npc::PgLimits{.connections = 1});
  database.prepare();
  const npc::admin::ImportReport report = npc::admin::import_sqlite(store_dir, database, npc::EMBEDDING_MODEL);
  std::size_t copied = 0;
  for (const auto& pair : report.imported) {
    std::cout << pair.memory_key << ": " << pair.copied << " of " << pair.in_store << " memories copied";
    // A pair with 120 memories in its store, 100 of them copied by an earlier run, prints "20 of
    // 120 memories copied (the database held 100)".
    if (pair.held_before > 0) std::cout << " (the database held " << pair.held_before << ")";
    std::cout << "\n";
    copied += pair.copied;
  }
  for (const auto& store : report.refused) std::cout << "refused " << store.memory_key << ": " << store.reason << "\n";
  std::cout << "imported " << report.imported.size() << " pairs, " << copied << " memories copied, "
            << report.refused.size() << " stores refused, " << report.views << " views and " << report.checkpoints
            << " checkpoints copied, into the database " << database.shown() << "\n";
  // One refused store is enough for status 1, even when all the others were copied, so a script
  // can notice it.
  return report.refused.empty() ? 0 : 1;
#endif
}

}  // namespace

// Reads the arguments by hand and runs one command. The status is 0 when the work is done, 1 when
// it failed or a store was refused, and 2 when the command line was wrong.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help and version count only as the sole argument. Next to others, "--help" is an unknown
  // option and "-h" a positional word.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "npc-recall-admin " NPC_RECALL_VERSION "\n";
    return 0;
  }
  std::filesystem::path store_dir = npc::VECTOR_STORE_DIR;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The option may stand before, between or after the positional words, and the last one given
    // wins.
    if (args[i] == "--store-dir") {
      if (i + 1 == args.size()) return usage_error("--store-dir needs a directory");
      // The next argument is taken as the directory whatever it looks like, even when it begins
      // with "--".
      store_dir = args[++i];
    } else if (args[i].starts_with("--")) {
      return usage_error("unknown option " + args[i]);
    } else {
      positional.push_back(args[i]);
    }
  }
  // Checked before the command is looked at, so that both positions read below exist.
  if (positional.size() != 2) return usage_error("a command and one directory are needed");
  const std::string& command = positional[0];
  const std::filesystem::path place = positional[1];
  try {
    // The import takes its store root from the positional directory, so --store-dir plays no part
    // in it.
    if (command == "import-sqlite") return import_into_database(place);
    std::vector<npc::admin::CopiedStore> copied;
    // The two commands use the directories in opposite directions: a backup reads store_dir and
    // writes place, a restore reads place and writes store_dir.
    if (command == "backup") copied = npc::admin::backup_stores(store_dir, place);
    else if (command == "restore") copied = npc::admin::restore_stores(place, store_dir);
    else return usage_error("unknown command " + command);
    std::size_t memories = 0;
    for (const auto& store : copied) {
      std::cout << store.memory_key << ": " << store.count << " memories\n";
      memories += store.count;
    }
    std::cout << (command == "backup" ? "backed up " : "restored ") << copied.size() << " pairs, " << memories
              << " memories into "
              << (command == "backup" ? place : store_dir).string() << "\n";
    return 0;
  } catch (const std::exception& e) {
    // Failures of the stores, the file system and the database all end here as one line on stderr,
    // with status 1.
    std::cerr << "npc-recall-admin: " << e.what() << "\n";
    return 1;
  }
}
