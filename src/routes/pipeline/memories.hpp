#pragma once
// Storing and recalling a pair's memories from a request's coroutine: save_memory, the one way
// a line becomes a stored memory, and the add and search it and the message context use. The
// embedding call goes out without holding any thread; the durable commit runs on the worker
// pool, the vector scan on the caller's thread (the service's pipeline threads), a large
// store's other pieces of it on the scan threads.
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "clients/models/openai_client.hpp"
#include "clients/store/memory_doc.hpp"
#include "clients/store/vector_store.hpp"
#include "text/json.hpp"
#include "traces/turn_recorder.hpp"

namespace npc {

// Builds the memory's six metadata members in order (speaker, timestamp, then emotion,
// importance, type and tags from `metadata`, each defaulting to "neutral", 3, "unknown" and
// "none" only when absent) and adds it to `store`, embedding it with `embedder`. Returns the
// MemoryDoc as built, once it is durable. Throws when the add fails; nothing is stored then.
// `store` and `embedder` must outlive the call. A `step` records the embedding call and the
// stored memory.
boost::asio::awaitable<MemoryDoc> save_memory(std::string speaker, std::string message, const Json& metadata,
                                              VectorStore& store, OpenAIEmbeddingFunction& embedder,
                                              TraceStep* step = nullptr);

// The MemoryDoc that save_memory stores, stamped with `timestamp`.
MemoryDoc build_memory(std::string speaker, std::string message, const Json& metadata, std::string timestamp);

// Embeds doc.page_content with `embedder` (one call) and adds the memory to `store`; it is on
// disk when the awaitable completes. Throws what the embedding or the store throws; nothing is
// stored then. `store`, `embedder` and `doc` must outlive the call; so must `sink`, which
// receives the embedding call's record.
boost::asio::awaitable<void> add_to_store(VectorStore& store, OpenAIEmbeddingFunction& embedder, const MemoryDoc& doc,
                                          ModelCallSink* sink = nullptr);

// Embeds `query` with `embedder` (one call) and returns the `k` nearest memories of `store`,
// nearest first. Throws what the embedding or the store throws. A `step` records the
// embedding call and the memories found with their similarity.
boost::asio::awaitable<std::vector<MemoryDoc>> search_store(VectorStore& store, OpenAIEmbeddingFunction& embedder,
                                                            std::string query, std::size_t k,
                                                            TraceStep* step = nullptr);

}  // namespace npc
