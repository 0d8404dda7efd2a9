// Adds committed together on PostgreSQL when the COMMIT itself goes wrong: the server refuses
// it (a deferred constraint rejects one memory at COMMIT), or it takes effect and its answer is
// lost (a relay between the client and the server drops the connection right after the
// server's COMMIT answer passes). No add is acknowledged that was not stored, and none is
// stored twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clients/store/postgres/pg_connection.hpp"
#include "clients/store/postgres/postgres_catalogue.hpp"
#include "postgres_server.hpp"

namespace npc {
namespace {

namespace fs = std::filesystem;
constexpr const char* kModel = "fake-embedding-1";

int unix_socket_at(const fs::path& path, bool listen) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  const bool ok = listen ? ::bind(fd, raw, sizeof(address)) == 0 && ::listen(fd, 64) == 0
                         : ::connect(fd, raw, sizeof(address)) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A relay on a Unix socket of its own directory, in front of a PostgreSQL server's socket:
// it passes both ways as they come, reading the server's messages as it goes, and while armed
// closes both sides right after a "COMMIT" command-complete message has passed to the client,
// before the server's ready-for-query. One thread per connection and one to accept.
class CommitDroppingRelay {
 public:
  CommitDroppingRelay(const fs::path& server_dir, const fs::path& own_dir)
      : server_socket_(server_dir / ".s.PGSQL.5432"), own_dir_(own_dir) {
    fs::create_directories(own_dir_);
    listener_ = unix_socket_at(own_dir_ / ".s.PGSQL.5432", true);
    if (listener_ < 0) throw std::runtime_error("the relay cannot listen");
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~CommitDroppingRelay() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (std::thread& t : pumps_) t.join();
    std::error_code ignored;
    fs::remove_all(own_dir_, ignored);
  }

  // Drops the connection after each of the next `count` COMMIT answers.
  void arm(int count) { drops_left_ = count; }
  int drops() const { return drops_; }
  const fs::path& dir() const { return own_dir_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = unix_socket_at(server_socket_, false);
      if (server < 0) {
        ::close(client);
        continue;
      }
      std::lock_guard lock(mutex_);
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }

  void pump(int client, int server) {
    std::string from_server;  // bytes not yet forwarded, starting at a message's type byte
    char chunk[65536];
    bool open = true;
    while (open && !stopping_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      if (fds[0].revents != 0) {
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        open = n > 0 && send_all(server, chunk, static_cast<std::size_t>(n));
      }
      if (open && fds[1].revents != 0) {
        const ssize_t n = ::recv(server, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        from_server.append(chunk, static_cast<std::size_t>(n));
        open = forward_messages(client, from_server);
      }
    }
    ::close(client);
    ::close(server);
  }

  // Forwards every whole message of `pending`; false once the connection is to be dropped.
  bool forward_messages(int client, std::string& pending) {
    std::size_t at = 0;
    while (pending.size() - at >= 5) {
      const auto* p = reinterpret_cast<const unsigned char*>(pending.data() + at + 1);
      const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
      if (pending.size() - at < 1 + length) break;
      const bool commit = pending[at] == 'C' && pending.compare(at + 5, 7, std::string("COMMIT\0", 7)) == 0;
      if (!send_all(client, pending.data() + at, 1 + length)) return false;
      at += 1 + length;
      if (commit && drops_left_.fetch_sub(1) > 0) {
        ++drops_;
        return false;
      }
      if (commit) drops_left_ = 0;
    }
    pending.erase(0, at);
    return true;
  }

  const fs::path server_socket_;
  const fs::path own_dir_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> drops_left_{0};
  std::atomic<int> drops_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> pumps_;
};

// Every memory of `store` by text, and how many times each is stored.
std::map<std::string, int> stored_texts(const VectorStore& store) {
  std::map<std::string, int> out;
  for (const auto& placed : store.newest(100000, 100000)) ++out[placed.doc.page_content];
  return out;
}

struct AddOutcome {
  std::string text;
  bool acknowledged;
};

// `threads` threads adding `adds` memories each, over `keys`; `text(t, i)` names each.
std::vector<AddOutcome> add_at_once(const std::vector<std::unique_ptr<VectorStore>>& stores, int threads, int adds,
                                    const std::function<std::string(int, int)>& text) {
  std::vector<std::vector<AddOutcome>> outcomes(threads);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < adds; ++i) {
        const std::string line = text(t, i);
        bool acknowledged = true;
        try {
          stores[(t + i) % stores.size()]->add_embedded(MemoryDoc{line, Json::object()},
                                                        {1.0f, static_cast<float>(i), 0.0f});
        } catch (const StoreError&) {
          acknowledged = false;
        }
        outcomes[t].push_back({line, acknowledged});
      }
    });
  }
  for (std::thread& t : running) t.join();
  std::vector<AddOutcome> all;
  for (auto& each : outcomes) all.insert(all.end(), each.begin(), each.end());
  return all;
}

class PgCommitFaults : public ::testing::Test {
 protected:
  std::unique_ptr<PostgresCatalogue> instance(const std::string& conninfo) {
    PgLimits limits;
    limits.connections = 1;  // the adds that come while one commits are committed together
    auto catalogue = std::make_unique<PostgresCatalogue>(conninfo, kModel, limits);
    catalogue->prepare();
    return catalogue;
  }

  // Each memory of `keys`' pairs, counted over all of them.
  std::map<std::string, int> stored_in(const std::vector<std::string>& keys) {
    auto fresh = instance(conninfo_);
    std::map<std::string, int> all;
    for (const std::string& key : keys)
      for (const auto& [text, times] : stored_texts(*fresh->open(key))) all[text] += times;
    return all;
  }

  testing::PostgresServer server_;
  std::string conninfo_ = server_.fresh_database();
};

// A deferred constraint refuses one memory at COMMIT, so the transaction that holds it ends
// refused with the others grouped beside it: that add is never acknowledged, and the others
// run again alone, each acknowledged and stored once.
TEST_F(PgCommitFaults, ACommitTheServerRefusesFailsOnlyTheAddItRefused) {
  const std::vector<std::string> keys{"p_a", "p_b", "p_c"};
  auto catalogue = instance(conninfo_);
  std::vector<std::unique_ptr<VectorStore>> stores;
  for (const std::string& key : keys) stores.push_back(catalogue->open(key));
  PgConnection admin(conninfo_, 5, 10000);
  admin.run_script("deferred constraint", R"sql(
    CREATE FUNCTION refuse_poison() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.page_content = convert_to('poison', 'UTF8') THEN RAISE EXCEPTION 'poison refused at commit'; END IF;
      RETURN NULL;
    END $$;
    CREATE CONSTRAINT TRIGGER refuse_poison AFTER INSERT ON npc_recall_memories
      DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_poison();
  )sql");

  const std::vector<AddOutcome> outcomes = add_at_once(stores, 6, 40, [](int t, int i) {
    return t == 0 && i % 4 == 0 ? std::string("poison") : "line " + std::to_string(t) + "-" + std::to_string(i);
  });
  const std::map<std::string, int> stored = stored_in(keys);
  EXPECT_EQ(stored.count("poison"), 0u);
  std::size_t acknowledged = 0;
  for (const AddOutcome& outcome : outcomes) {
    if (outcome.text == "poison") {
      EXPECT_FALSE(outcome.acknowledged) << "a refused add was acknowledged";
      continue;
    }
    const auto found = stored.find(outcome.text);
    const int times = found == stored.end() ? 0 : found->second;
    EXPECT_TRUE(outcome.acknowledged) << outcome.text << " failed beside a refused one";
    EXPECT_EQ(times, outcome.acknowledged ? 1 : 0) << outcome.text;
    if (outcome.acknowledged) ++acknowledged;
  }
  EXPECT_EQ(acknowledged, outcomes.size() - 10);
}

// A relay drops the connection right after the server's COMMIT answer passes, so the client
// never learns that its transaction committed. The adds of that transaction may be reported
// failed, but none is stored twice, and every add acknowledged is stored.
TEST_F(PgCommitFaults, ACommitWhoseAnswerIsLostStoresNothingTwice) {
  CommitDroppingRelay relay(server_.dir(), server_.dir().string() + "-relay");
  std::string through_relay = conninfo_;
  through_relay.replace(through_relay.find(server_.dir().string()), server_.dir().string().size(),
                        relay.dir().string());
  const std::vector<std::string> keys{"p_a", "p_b"};
  auto catalogue = instance(through_relay);
  std::vector<std::unique_ptr<VectorStore>> stores;
  for (const std::string& key : keys) stores.push_back(catalogue->open(key));
  relay.arm(3);

  const std::vector<AddOutcome> outcomes =
      add_at_once(stores, 6, 30, [](int t, int i) { return "line " + std::to_string(t) + "-" + std::to_string(i); });
  ASSERT_GE(relay.drops(), 1) << "no grouped COMMIT passed the relay";
  const std::map<std::string, int> stored = stored_in(keys);
  std::size_t failed = 0;
  for (const AddOutcome& outcome : outcomes) {
    const auto found = stored.find(outcome.text);
    const int times = found == stored.end() ? 0 : found->second;
    EXPECT_LE(times, 1) << outcome.text << " stored twice";
    if (outcome.acknowledged) {
      EXPECT_EQ(times, 1) << outcome.text << " acknowledged";
    } else {
      ++failed;
    }
  }
  EXPECT_GE(failed, 2u) << "the adds of a dropped commit are not known to be stored";
}

}  // namespace
}  // namespace npc
