#include "routes/store_ops.hpp"

#include "worker_pool.hpp"

namespace npc {

// Both operations run whole on the worker pool: the embedding's answer comes back to a worker
// thread, which reads it and then commits or scans at once, so the caller resumes only once.

boost::asio::awaitable<void> add_to_store(VectorStore& store, OpenAIEmbeddingFunction& embedder, const MemoryDoc& doc) {
  auto embed_and_commit = [&store, &embedder, &doc]() -> boost::asio::awaitable<void> {
    std::vector<float> embedding = co_await embedder.async_embed(doc.page_content);
    store.add_embedded(doc, std::move(embedding));
  };
  return run_task_on_pool(std::move(embed_and_commit));
}

boost::asio::awaitable<std::vector<MemoryDoc>> search_store(VectorStore& store, OpenAIEmbeddingFunction& embedder,
                                                            std::string query, std::size_t k) {
  auto embed_and_scan = [&store, &embedder, query = std::move(query),
                         k]() -> boost::asio::awaitable<std::vector<MemoryDoc>> {
    const std::vector<float> embedding = co_await embedder.async_embed(query);
    co_return store.search_embedded(embedding, k);
  };
  return run_task_on_pool(std::move(embed_and_scan));
}

}  // namespace npc
