#pragma once
// ServiceFixture: the dialogue service set up in-process against the fake model server, in a
// fresh working directory, served on an ephemeral port by its own thread. With
// NPC_RECALL_TEST_BACKEND=postgres the pairs live in a fresh database of a PostgreSQL server the
// test starts, so one suite runs over both backends.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "clients/store/sqlite/sqlite_vector_store.hpp"
#include "clients/store/vector_store.hpp"
#include "fake_llm.hpp"
#include "threads/thread_groups.hpp"
#include "http/server.hpp"
#include "main/settings.hpp"
#include "main/startup.hpp"
#if NPC_WITH_POSTGRES
#include "postgres_server.hpp"
#endif
#include "routes/npc_chat.hpp"
#include "test_http_client.hpp"

namespace npc::testing {

class ServiceFixture : public ::testing::Test {
 public:
  void SetUp() override {
    original_dir_ = std::filesystem::current_path();
    // A directory made anew: one left behind by a test that was killed must never be reused.
    std::string pattern = (std::filesystem::temp_directory_path() / "npc-recall-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    work_dir_ = pattern;
    std::filesystem::current_path(work_dir_);
    fake_ = std::make_unique<FakeLlmServer>();
    ::setenv("OPENAI_BASE_URL", fake_->openai_base_url().c_str(), 1);
    ::setenv("OLLAMA_HOST", fake_->ollama_host().c_str(), 1);
    setup_dialogue_service(api_key(), backend_settings());
    server_ = std::make_unique<http::Server>(
        ioc_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), NPCChatRouter::router);
    port_ = server_->local_endpoint().port();
    server_->start();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  void TearDown() override {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    settle_thread_groups();  // before ioc_ goes: requests still on the pipeline threads post to it
    std::filesystem::current_path(original_dir_);
    std::error_code ignored;
    std::filesystem::remove_all(work_dir_, ignored);
  }

  static std::string api_key() { return "sk-test-key-0123456789"; }

  // Stops serving and serves again with the service set up anew from `settings`, as a restart
  // of the program would; the earlier server is kept, since its pending work refers to it.
  void serve_anew(const Settings& settings) {
    ioc_.stop();
    thread_.join();
    settle_thread_groups();
    setup_dialogue_service(api_key(), settings);
    ioc_.restart();
    earlier_servers_.push_back(std::move(server_));
    server_ = std::make_unique<http::Server>(
        ioc_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), NPCChatRouter::router);
    port_ = server_->local_endpoint().port();
    server_->start();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Serves the same routes on another free port with `options` (a short read time-out, say),
  // on the fixture's serving thread; returns that port. The server lasts as long as the fixture.
  unsigned short serve_also_with(http::ServerOptions options) {
    std::promise<unsigned short> bound;
    boost::asio::post(ioc_, [&] {
      auto server = std::make_unique<http::Server>(
          ioc_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), NPCChatRouter::router,
          options);
      server->start();
      const unsigned short port = server->local_endpoint().port();
      other_servers_.push_back(std::move(server));
      bound.set_value(port);
    });
    return bound.get_future().get();
  }

  // The default settings; a fresh database's URL in them when the suite runs on PostgreSQL.
  static Settings backend_settings() {
    Settings settings;
#if NPC_WITH_POSTGRES
    const char* backend = std::getenv("NPC_RECALL_TEST_BACKEND");
    if (backend != nullptr && std::string(backend) == "postgres") {
      static PostgresServer server;  // one per test process, stopped at exit
      settings.database_url = server.fresh_database();
    }
#endif
    return settings;
  }

  // True when the pair exists in the catalogue, with or without memories.
  static bool pair_exists(const std::string& key) {
    return NPCChatRouter::vector_stores().catalogue().find(key) != StoreCatalogue::PairState::unknown;
  }

  TestReply post(const std::string& target, const Json& body) { return post_json(port_, target, body); }
  TestReply post_text(const std::string& target, const std::string& body) {
    return send_request(port_, "POST", target, body, {{"Content-Type", "application/json"}});
  }

  static std::filesystem::path pair_dir(const std::string& key) { return std::filesystem::path("vector_stores") / key; }

  // Number of memories in a pair's store (opens it through the registry when it exists on disk).
  static std::size_t stored(const std::string& key) {
    if (NPCChatRouter::vector_stores().catalogue().find(key) != StoreCatalogue::PairState::stored) return 0;
    return NPCChatRouter::get_vector_store(key)->size();
  }

  // The `k` memories of a pair's store nearest to `text`, embedded as the service embeds it.
  static std::vector<MemoryDoc> search(const std::string& key, const std::string& text, std::size_t k) {
    return NPCChatRouter::get_vector_store(key)->search_embedded(NPCChatRouter::embedding_fn().embed(text), k);
  }

  // Adds `doc` to a pair's store through the registry, embedded as the service embeds it.
  static void add(const std::string& key, const MemoryDoc& doc) {
    NPCChatRouter::get_vector_store(key)->add_embedded(doc, NPCChatRouter::embedding_fn().embed(doc.page_content));
  }

  // A pair's store opened outside the registry, as an earlier run of the service (or a restart)
  // reads it: the file alone, in `directory`.
  static std::unique_ptr<SqliteVectorStore> open_outside(const std::filesystem::path& directory,
                                                         const std::string& key) {
    return SqliteVectorStore::open(directory, key, NPCChatRouter::embedding_fn().model());
  }

  static Json sources(const Json& interpreter = "openai", const Json& response = "openai") {
    return Json{{"interpreter_llm_source", interpreter}, {"response_llm_source", response}};
  }
  static Json save_body(const std::string& message = "I found a rusty key.") {
    return Json{{"speaker", "player"}, {"message", message}, {"metadata", sources()}};
  }
  static Json prompt_body(const std::string& message = "Where is the old mill?", const Json& save = true) {
    return Json{{"system_reaction_prompt", "You are Mara, a miller."},
                {"scene_context", "A windy hill."},
                {"speaker", "player"},
                {"message", message},
                {"save", save},
                {"metadata", sources()}};
  }
  static Json chat_body(const std::string& message = "Where is the old mill?", const Json& save = true,
                        const std::string& response_source = "openai") {
    Json body = prompt_body(message, save);
    body["responder"] = "npc";
    body["metadata"] = sources("openai", response_source);
    return body;
  }

  std::filesystem::path original_dir_;
  std::filesystem::path work_dir_;
  std::unique_ptr<FakeLlmServer> fake_;
  boost::asio::io_context ioc_;
  std::unique_ptr<http::Server> server_;
  std::vector<std::unique_ptr<http::Server>> earlier_servers_;
  std::vector<std::unique_ptr<http::Server>> other_servers_;  // touched on the serving thread only
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace npc::testing
