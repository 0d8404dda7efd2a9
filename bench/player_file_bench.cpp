// A player's file out and back in: the format alone, through the SQLite checkpoint book, and
// through the export and import routes of an in-process server over loopback.
//
//   build/player_file_bench [PAIRS [MEMORIES [DIMENSION [ROUNDS [BACKENDS]]]]]
//                           (defaults: 100 1000 1536 3 sqlite,postgres)
//
// The player has PAIRS pairs of MEMORIES memories of DIMENSION float32 values each, with a
// line and metadata of a dialogue's usual size. Each figure is the file's size over the best of
// ROUNDS runs, in MB/s (10^6 bytes). The SQLite stores are seeded in temporary directories under
// the system's temporary directory, the PostgreSQL ones in a server the bench starts as the
// tests do; both are removed at the end, also after a failure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "clients/store/open_stores.hpp"
#include "clients/store/sqlite/sqlite_catalogue.hpp"
#if NPC_WITH_POSTGRES
#include "clients/store/postgres/postgres_catalogue.hpp"
#include "postgres_server.hpp"
#endif
#include "http/route_table.hpp"
#include "http/server.hpp"
#include "saves/player_file.hpp"
#include "saves/transfer_routes.hpp"

namespace npc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kModel = "text-embedding-3-small";

PlayerState make_player(std::size_t pairs, std::size_t memories, std::size_t dimension) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1, 1);
  PlayerState state;
  state.player_id = "alice";
  state.embedding_model = kModel;
  state.dimension = dimension;
  for (std::size_t p = 0; p < pairs; ++p) {
    KeptPair pair;
    pair.ids = PairIds{"alice", "npc" + std::to_string(1000 + p)};
    pair.memory_key = pair.ids.player_id + "_" + pair.ids.npc_id;
    pair.memories.reserve(memories);
    for (std::size_t m = 0; m < memories; ++m) {
      KeptMemory memory;
      memory.page_content = "Line " + std::to_string(m) + ": I found a rusty key near the old mill, and it opens the cellar.";
      memory.metadata_json = R"({"speaker":"player","timestamp":"2027-01-02T10:00:00.000000","emotion":"curious",)"
                             R"("importance":3,"type":"statement","tags":"quest, key"})";
      memory.embedding.resize(dimension);
      for (float& x : memory.embedding) x = value(random);
      pair.memories.push_back(std::move(memory));
    }
    pair.view = MemoryView::parse("0-" + std::to_string(memories / 2) + "," + std::to_string(memories * 3 / 4) + "-");
    state.pairs.push_back(std::move(pair));
  }
  KeptCheckpoint checkpoint{"slot-1", "2027-01-02 10:00:00.000000", {}};
  for (const KeptPair& pair : state.pairs)
    checkpoint.views.emplace_back(pair.memory_key, MemoryView::parse("0-" + std::to_string(memories / 2)));
  state.checkpoints.push_back(std::move(checkpoint));
  return state;
}

// The best time of `rounds` runs of `run`, each after `prepare` (untimed).
double best_seconds(int rounds, const std::function<void()>& prepare, const std::function<void()>& run) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    prepare();
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void report(const char* what, std::size_t bytes, double seconds) {
  std::printf("%-34s %8.1f ms  %8.1f MB/s\n", what, seconds * 1e3, bytes / seconds / 1e6);
}

// A temporary directory, removed with everything in it when this goes.
struct ScratchDirectory {
  fs::path path;
  explicit ScratchDirectory(const std::string& name) {
    std::string pattern = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// One request to 127.0.0.1:`port`, its whole answer read whatever its size: the body of a
// stated length with reads as large as the socket gives, as a client copying to a file does.
bhttp::response<bhttp::string_body> exchange(unsigned short port, bhttp::verb method, const std::string& target,
                                             const std::string& body) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::span_body<const char>> request{method, target, 11};  // sent from `body`, uncopied
  request.set(bhttp::field::host, "127.0.0.1");
  request.body() = beast::span<const char>(body.data(), body.size());
  request.prepare_payload();
  bhttp::write(socket, request);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  bhttp::read_header(socket, buffer, parser);
  std::string answer(parser.content_length().value_or(0), '\0');
  std::size_t got = asio::buffer_copy(asio::buffer(answer), buffer.data());
  while (got < answer.size()) got += socket.read_some(asio::buffer(answer.data() + got, answer.size() - got));
  bhttp::response<bhttp::string_body> response = parser.release();
  response.body() = std::move(answer);
  return response;
}

// The registry of open stores over a fresh catalogue, and its book.
struct Backend {
  OpenStores stores;
  explicit Backend(std::unique_ptr<StoreCatalogue> catalogue) : stores(std::move(catalogue)) {
    stores.catalogue().prepare();
  }
  CheckpointBook& book() { return stores.catalogue().checkpoints(); }
  // Erases the player, so that the next import finds the backend as fresh.
  void forget(const PlayerState& state) {
    for (const KeptPair& pair : state.pairs) stores.erase(pair.memory_key, [] { return true; });
    book().forget_player(state.player_id);
  }
};

// The player written and read through the book of a backend made by `make`, then imported and
// exported through the routes over another one.
void run_backend(const char* name, const std::function<std::unique_ptr<StoreCatalogue>()>& make,
                 const PlayerState& state, const std::string& file, int rounds) {
  const auto label = [name](const char* what) { return std::string(name) + " " + what; };
  {
    Backend backend(make());
    const double write = best_seconds(rounds, [&] { backend.forget(state); }, [&] { backend.book().write_player(state); });
    report(label("book: write_player").c_str(), file.size(), write);
    PlayerState read;
    const double read_time = best_seconds(rounds, [&] { read = PlayerState{}; },
                                          [&] { read = backend.book().read_player(state.player_id); });
    report(label("book: read_player").c_str(), file.size(), read_time);
  }
  Backend backend(make());
  http::RouteTable routes;
  add_transfer_routes(routes, backend.stores, backend.book(), kModel);
  asio::io_context ioc;
  http::Server server(ioc, {asio::ip::make_address("127.0.0.1"), 0}, routes);
  server.start();
  std::thread serving([&] { ioc.run(); });
  const unsigned short port = server.local_endpoint().port();
  unsigned status = 0;
  const double import_time = best_seconds(
      rounds, [&] { backend.forget(state); },
      [&] { status = exchange(port, bhttp::verb::post, "/api/players/alice/import", file).result_int(); });
  if (status != 200) std::fprintf(stderr, "import answered %u\n", status);
  report(label("routes: POST import").c_str(), file.size(), import_time);
  std::size_t exported = 0;
  const double export_time = best_seconds(rounds, [] {}, [&] {
    exported = exchange(port, bhttp::verb::get, "/api/players/alice/export", "").body().size();
  });
  if (exported != file.size()) std::fprintf(stderr, "export gave %zu bytes, not %zu\n", exported, file.size());
  report(label("routes: GET export").c_str(), file.size(), export_time);
  ioc.stop();
  serving.join();
}

}  // namespace
}  // namespace npc

int main(int argc, char** argv) {
  using namespace npc;
  const std::size_t pairs = argc > 1 ? std::stoul(argv[1]) : 100;
  const std::size_t memories = argc > 2 ? std::stoul(argv[2]) : 1000;
  const std::size_t dimension = argc > 3 ? std::stoul(argv[3]) : 1536;
  const int rounds = argc > 4 ? std::stoi(argv[4]) : 3;
  const PlayerState state = make_player(pairs, memories, dimension);

  std::string file;
  const double encode = best_seconds(rounds, [&] { file.clear(); file.shrink_to_fit(); },
                                     [&] { file = encode_player_file(state); });
  std::printf("player: %zu pairs x %zu memories x %zu dims; file %.1f MB\n", pairs, memories, dimension,
              file.size() / 1e6);
  report("format: encode", file.size(), encode);
  PlayerState decoded;
  const double decode = best_seconds(rounds, [&] { decoded = PlayerState{}; }, [&] { decoded = decode_player_file(file); });
  report("format: decode (checked)", file.size(), decode);
  decoded = PlayerState{};

  const std::string backends = argc > 5 ? argv[5] : "sqlite,postgres";
  if (backends.find("sqlite") != std::string::npos) {
    std::vector<std::unique_ptr<ScratchDirectory>> roots;
    run_backend("sqlite", [&] {
      roots.push_back(std::make_unique<ScratchDirectory>("player-file-bench"));
      return std::make_unique<SqliteCatalogue>(roots.back()->path, kModel);
    }, state, file, rounds);
  }
#if NPC_WITH_POSTGRES
  if (backends.find("postgres") != std::string::npos) {
    testing::PostgresServer server;  // stopped, and its directory removed, at the end
    run_backend("postgres", [&] { return std::make_unique<PostgresCatalogue>(server.fresh_database(), kModel); },
                state, file, rounds);
  }
#endif
  return 0;
}
