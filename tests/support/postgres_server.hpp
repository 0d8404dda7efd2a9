#pragma once
// PostgresServer: a real PostgreSQL 15 server of the test's own, on a Unix socket in a
// temporary directory, started and stopped by the test.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "clients/store/postgres/pg_connection.hpp"

namespace npc::testing {

// Debian's PostgreSQL 15 (scripts/install-deps --test installs it).
inline const std::filesystem::path POSTGRES_BIN = "/usr/lib/postgresql/15/bin";

// One server: a copy of a cluster made once per machine by initdb (cached, since initdb takes
// seconds and a copy a fraction of one), listening only on a socket in its own directory
// (listen_addresses is empty), owned by the unprivileged `postgres` user when the tests run as
// root, since the server refuses to run as root. fsync stays on: the crash tests need it.
// Not thread-safe: one test drives it.
class PostgresServer {
 public:
  // Copies the cached cluster into a new directory and starts the server there. Throws
  // std::runtime_error, naming the command, when a step fails.
  PostgresServer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "npc-pg-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    const std::filesystem::path cluster = template_cluster();
    run("cp -a " + cluster.string() + " " + data().string());
    if (::geteuid() == 0) run("chown -R postgres:postgres " + dir_.string());
    start();
  }

  ~PostgresServer() {
    if (running_) std::system((as_server_user() + pg_ctl() + " -m immediate stop >/dev/null 2>&1").c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Starts the server and waits until it takes connections.
  void start() {
    run(as_server_user() + pg_ctl() + " -w -t 60 -l " + (dir_ / "server.log").string() + " -o \"-k " +
        dir_.string() + "\" start >/dev/null");
    running_ = true;
  }

  // Stops the server: "fast" (clients are disconnected, everything committed is flushed) or
  // "immediate" (the server processes are killed at once; recovery replays the WAL at the
  // next start, as after a crash).
  void stop(const std::string& mode = "fast") {
    run(as_server_user() + pg_ctl() + " -w -m " + mode + " stop >/dev/null");
    running_ = false;
  }

  // A connection string for `database` as the superuser `npc` (trust over the socket).
  std::string conninfo(const std::string& database = "postgres") const {
    return "host=" + dir_.string() + " port=5432 user=npc dbname=" + database;
  }

  // Creates a new, empty database and returns its connection string.
  std::string fresh_database() {
    static std::atomic<int> made{0};
    const std::string name = "test_" + std::to_string(made++);
    PgConnection admin(conninfo(), 10, 60000);
    admin.exec("cannot create the test database", ("CREATE DATABASE " + name).c_str());
    return conninfo(name);
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path data() const { return dir_ / "data"; }
  std::string pg_ctl() const { return (POSTGRES_BIN / "pg_ctl").string() + " -D " + data().string(); }

  static std::string as_server_user() { return ::geteuid() == 0 ? "runuser -u postgres -- " : ""; }

  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("the command failed: " + command);
  }

  // The cluster every server copies, made by the first test that needs it; a lock file keeps
  // tests running at once from making it twice.
  static std::filesystem::path template_cluster() {
    const std::filesystem::path base =
        std::filesystem::temp_directory_path() / ("npc-recall-pg15-cluster-" + std::to_string(::geteuid()));
    const std::filesystem::path cluster = base / "data";
    std::filesystem::create_directories(base);
    if (::geteuid() == 0) run("chown postgres:postgres " + base.string());
    const int lock = ::open((base / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + base.string());
    if (!std::filesystem::exists(base / "ready")) {
      const std::filesystem::path making = base / "making";
      std::error_code ignored;
      std::filesystem::remove_all(making, ignored);
      run(as_server_user() + (POSTGRES_BIN / "initdb").string() + " -D " + making.string() +
          " -U npc -A trust -E UTF8 --locale=C --no-sync >/dev/null");
      // Only the socket of each server's own directory; room for many instances' pools.
      run("printf \"listen_addresses = ''\\nmax_connections = 300\\nshared_buffers = 32MB\\n\" >> " +
          (making / "postgresql.conf").string());
      std::filesystem::rename(making, cluster);
      run("touch " + (base / "ready").string());
    }
    ::close(lock);
    return cluster;
  }

  std::filesystem::path dir_;
  bool running_ = false;
};

}  // namespace npc::testing
