#include "routes/store_ops.hpp"

#include "worker_pool.hpp"

namespace npc {

boost::asio::awaitable<void> add_to_store(VectorStore& store, OpenAIEmbeddingFunction& embedder, const MemoryDoc& doc) {
  std::vector<float> embedding = co_await embedder.async_embed(doc.page_content);
  auto commit = [&store, &doc, &embedding] { store.add_embedded(doc, std::move(embedding)); };
  co_await run_on_pool(commit);
}

boost::asio::awaitable<std::vector<MemoryDoc>> search_store(VectorStore& store, OpenAIEmbeddingFunction& embedder,
                                                            std::string query, std::size_t k) {
  std::vector<float> embedding = co_await embedder.async_embed(std::move(query));
  auto scan = [&store, &embedding, k] { return store.search_embedded(embedding, k); };
  co_return co_await run_on_pool(scan);
}

}  // namespace npc
