#include "routes/pipeline/memories.hpp"

#include "text/timestamp.hpp"
#include "threads/worker_pool.hpp"

namespace npc {

namespace {

Json member_or(const Json& metadata, const char* name, Json fallback) {
  if (metadata.is_object()) {
    if (auto found = metadata.find(name); found != metadata.end()) return *found;
  }
  return fallback;
}

}  // namespace

MemoryDoc build_memory(std::string speaker, std::string message, const Json& metadata, std::string timestamp) {
  MemoryDoc doc;
  doc.page_content = std::move(message);
  doc.metadata["speaker"] = std::move(speaker);
  doc.metadata["timestamp"] = std::move(timestamp);
  doc.metadata["emotion"] = member_or(metadata, "emotion", "neutral");
  doc.metadata["importance"] = member_or(metadata, "importance", 3);
  doc.metadata["type"] = member_or(metadata, "type", "unknown");
  doc.metadata["tags"] = member_or(metadata, "tags", "none");
  return doc;
}

boost::asio::awaitable<MemoryDoc> save_memory(std::string speaker, std::string message, const Json& metadata,
                                              VectorStore& store, OpenAIEmbeddingFunction& embedder,
                                              TraceStep* step) {
  MemoryDoc doc = build_memory(std::move(speaker), std::move(message), metadata, now_timestamp());
  co_await add_to_store(store, embedder, doc, step ? step->sink() : nullptr);
  if (step && step->recorder()) step->recorder()->stored(doc);
  co_return doc;
}

boost::asio::awaitable<void> add_to_store(VectorStore& store, OpenAIEmbeddingFunction& embedder, const MemoryDoc& doc,
                                          ModelCallSink* sink) {
  // The embedding is awaited where the caller runs (on a pipeline loop, the loop itself sends
  // and receives it); only the durable commit, which blocks, goes to the worker pool, and on a
  // worker it runs in place.
  std::vector<float> embedding = co_await embedder.async_embed(doc.page_content, sink);
  co_await run_on_pool([&store, &doc, &embedding] { store.add_embedded(doc, std::move(embedding)); });
}

boost::asio::awaitable<std::vector<MemoryDoc>> search_store(VectorStore& store, OpenAIEmbeddingFunction& embedder,
                                                            std::string query, std::size_t k,
                                                            TraceStep* step) {
  // The scan is memory-bound CPU work that never waits: it runs on the caller's thread, right
  // where the embedding's answer arrives.
  const std::vector<float> embedding = co_await embedder.async_embed(std::move(query), step ? step->sink() : nullptr);
  if (step == nullptr || step->recorder() == nullptr) co_return store.search_embedded(embedding, k);
  std::vector<VectorStore::ScoredDoc> found = store.search_embedded_scored(embedding, k);
  step->recorder()->recalled(found);
  std::vector<MemoryDoc> docs;
  docs.reserve(found.size());
  for (VectorStore::ScoredDoc& scored : found) docs.push_back(std::move(scored.doc));
  co_return docs;
}

}  // namespace npc
