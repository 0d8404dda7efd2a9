#include "routes/store_ops.hpp"

#include "worker_pool.hpp"

namespace npc {

boost::asio::awaitable<void> add_to_store(VectorStore& store, OpenAIEmbeddingFunction& embedder, const MemoryDoc& doc) {
  // Runs whole on the worker pool: the embedding's answer comes back to a worker thread, which
  // reads it and commits at once (a durable commit blocks), so the caller resumes only once.
  auto embed_and_commit = [&store, &embedder, &doc]() -> boost::asio::awaitable<void> {
    std::vector<float> embedding = co_await embedder.async_embed(doc.page_content);
    store.add_embedded(doc, std::move(embedding));
  };
  return run_task_on_pool(std::move(embed_and_commit));
}

boost::asio::awaitable<std::vector<MemoryDoc>> search_store(VectorStore& store, OpenAIEmbeddingFunction& embedder,
                                                            std::string query, std::size_t k) {
  // The scan is memory-bound CPU work that never waits: it runs on the caller's thread, right
  // where the embedding's answer arrives.
  const std::vector<float> embedding = co_await embedder.async_embed(std::move(query));
  co_return store.search_embedded(embedding, k);
}

}  // namespace npc
