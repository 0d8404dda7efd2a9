/*
 * Measures how fast pgbench inserts one fixed row into a table of its own. It creates the table,
 * writes the row into a script as hex literals, runs pgbench through the shell and reads the rate
 * from its output. The script, the output file and the table have fixed names per server or
 * database, so calls on one server must not overlap. A later call on the same database adds to the
 * rows already there.
 */
#include "pgbench_insert.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace npc::bench {
namespace {

// The hex of `size` bytes at `data`, for decode(..., 'hex'): pgbench would read a colon
// followed by a letter inside a quoted literal as one of its variables, and hex has none.
std::string hex_of(const void* data, std::size_t size) {
  std::string hex;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    char pair[3];
    // Two digits and the terminating null fill `pair`. The leading zero matters, as decode() needs
    // two digits a byte: 10 becomes "0a".
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    hex += pair;
  }
  return hex;
}

// `dimension` random float32 values.
std::vector<float> random_embedding(std::size_t dimension) {
  // The fixed seed gives the same vector on each call, so measurements before and after another
  // load insert identical data.
  std::mt19937 random(1);
  std::uniform_real_distribution<float> value(-1, 1);
  std::vector<float> vector(dimension);
  for (float& x : vector) x = value(random);
  return vector;
}

}  // namespace

double pgbench_insert_rate(const npc::testing::PostgresServer& server, const std::string& database,
                           const PgbenchRow& row, std::size_t clients, std::chrono::seconds length) {
  npc::PgConnection admin(server.conninfo(database), 10, 60000);
  admin.exec("cannot make pgbench's table",
             "CREATE TABLE IF NOT EXISTS bench_rows (memory_key text NOT NULL, position bigserial, page_content bytea NOT NULL, "
             "metadata text NOT NULL, embedding bytea NOT NULL, PRIMARY KEY (memory_key, position))");
  const std::vector<float> embedding = random_embedding(row.dimension);
  const std::filesystem::path script = server.dir() / "insert.sql";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before pgbench opens it. Each transaction draws a random key; the bigserial position
  // keeps rows with the same key apart. With 1,536 floats, the embedding is 6,144 bytes, or 12,288
  // hex digits.
  std::ofstream(script) << "\\set k random(1, " << clients << ")\n"
                        << "INSERT INTO bench_rows (memory_key, page_content, metadata, embedding) VALUES ("
                        << "'pair_' || :k, decode('" << hex_of(row.line.data(), row.line.size()) << "', 'hex'), "
                        << "convert_from(decode('" << hex_of(row.metadata.data(), row.metadata.size())
                        << "', 'hex'), 'UTF8'), decode('" << hex_of(embedding.data(), embedding.size() * sizeof(float))
                        << "', 'hex'));\n";
  const std::filesystem::path output = server.dir() / "pgbench.out";
  // No more threads than connections: 256 clients run on 8 threads, 3 clients on 3.
  const std::size_t threads = std::min<std::size_t>(clients, 8);
  // -n skips the vacuum of pgbench's standard tables, which are not created here.
  const std::string command = (npc::testing::POSTGRES_BIN / "pgbench").string() + " -n -M prepared -c " +
                              std::to_string(clients) + " -j " + std::to_string(threads) + " -T " +
                              std::to_string(length.count()) + " -f " + script.string() + " -h " +
                              server.dir().string() + " -U npc " + database + " > " + output.string() + " 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("pgbench failed; see " + output.string());
  std::ifstream in(output);
  for (std::string line; std::getline(in, line);) {
    // stod stops at the first character that is not part of the number, so text after the rate
    // does no harm.
    if (line.starts_with("tps = ")) return std::stod(line.substr(6));
  }
  throw std::runtime_error("no tps line in " + output.string());
}

}  // namespace npc::bench
