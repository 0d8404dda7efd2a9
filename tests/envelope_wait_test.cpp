// The request envelope's one wait: an open that finds no descriptor is tried again a little
// later, without failing the request, and any other failure of the open fails it at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "clients/store/open_stores.hpp"
#include "clients/store/sqlite/sqlite_catalogue.hpp"
#include "platform/descriptor_budget.hpp"
#include "routes/envelope.hpp"

namespace npc {
namespace {

namespace fs = std::filesystem;

// The SQLite catalogue, whose first opens fail as `failure` says.
class FailingOpens : public StoreCatalogue {
 public:
  // The kind picks the exception `open` throws: OutOfDescriptors for `descriptors`, StoreError for
  // `store`. Only the first is expected to be waited out.
  enum class Failure { descriptors, store };
  FailingOpens(std::unique_ptr<StoreCatalogue> inner, Failure failure, int failing)
      : inner_(std::move(inner)), failure_(failure), failing_(failing) {}

  // Everything but `open` goes straight to the inner catalogue, so a request that gets past the
  // failures works on a real SQLite store.
  void prepare() override { inner_->prepare(); }
  void check_writable() const override { inner_->check_writable(); }
  std::unique_ptr<VectorStore> open(const std::string& memory_key) override {
    // Each attempt is counted before it is judged, failing ones included. With `failing_` 3,
    // attempts 1 to 3 throw and the 4th reaches the inner catalogue, which leaves the count at 4.
    if (++opens <= failing_) {
      if (failure_ == Failure::descriptors) throw OutOfDescriptors(memory_key + ": Too many open files");
      throw StoreError(memory_key + ": not a memory store");
    }
    return inner_->open(memory_key);
  }
  PairState find(const std::string& memory_key) const override { return inner_->find(memory_key); }
  std::vector<std::string> keys() const override { return inner_->keys(); }
  Summary summarize(const std::string& memory_key) const override { return inner_->summarize(memory_key); }
  PairRecord pairs_of(const std::string& memory_key) const override { return inner_->pairs_of(memory_key); }
  PairPage list_pairs(const std::string& filter, const std::optional<std::string>& cursor,
                      std::size_t limit) const override {
    return inner_->list_pairs(filter, cursor, limit);
  }
  bool erase(const std::string& memory_key) override { return inner_->erase(memory_key); }
  CheckpointBook& checkpoints() override { return inner_->checkpoints(); }

  std::atomic<int> opens{0};

 private:
  std::unique_ptr<StoreCatalogue> inner_;
  const Failure failure_;
  const int failing_;
};

TEST(EnvelopeWaitTest, AnOpenShortOfDescriptorsIsTriedAgainLater) {
  struct Case {
    const char* name;
    FailingOpens::Failure failure;
    int failing;
    bool served;
    // Attempts expected in all: the failing ones plus the one that succeeds, so 1 + 1 = 2 and 3 +
    // 1 = 4. The broken store fails only its first open, so a second try would succeed and show up
    // both as a missing exception and as a count of 2.
    int opens;
  };
  const std::vector<Case> cases = {
      {"short once", FailingOpens::Failure::descriptors, 1, true, 2},
      {"short three times", FailingOpens::Failure::descriptors, 3, true, 4},
      {"a broken store", FailingOpens::Failure::store, 1, false, 1},
  };
  const fs::path root = fs::temp_directory_path() / ("npc-envelope-wait-" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the store an earlier case made for the same pair.
    fs::remove_all(root);
    auto catalogue = std::make_unique<FailingOpens>(std::make_unique<SqliteCatalogue>(root, "fake-embedding-1"),
                                                    c.failure, c.failing);
    // Taken before the move below: the pointer changes hands but the catalogue stays where it is,
    // so its counter can still be read after the run.
    FailingOpens& opens = *catalogue;
    catalogue->prepare();
    OpenStores stores(std::move(catalogue));
    http::RouteParams params;
    params.add("player_id", "alice");
    params.add("npc_id", "smith");
    const std::string body =
        R"({"speaker":"player","message":"I found a rusty key.","metadata":{"interpreter_llm_source":"openai","response_llm_source":"openai"}})";
    boost::asio::io_context io;
    std::future<Envelope> envelope =
        boost::asio::co_spawn(io, run_envelope(RouteKind::save, params, body, stores), boost::asio::use_future);
    // The coroutine makes no progress until this call, which returns once no work is left, waits
    // between tries included. By then the future holds the envelope or the exception, so `get`
    // below does not block.
    io.run();
    if (c.served) {
      const Envelope served = envelope.get();
      EXPECT_TRUE(served.store);
      EXPECT_EQ(served.memory_key, "alice_smith");
    } else {
      EXPECT_THROW(envelope.get(), StoreError);
    }
    EXPECT_EQ(opens.opens.load(), c.opens);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace npc
