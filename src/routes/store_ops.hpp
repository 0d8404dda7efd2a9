#pragma once
// Adding to and searching a pair's store from a request's coroutine: the embedding call goes out
// without holding any thread; the durable commit runs on the worker pool, the vector scan on
// the caller's thread (the service's pipeline threads).
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "clients/memory_doc.hpp"
#include "clients/openai_client.hpp"
#include "clients/vector_store.hpp"

namespace npc {

// Embeds doc.page_content with `embedder` (one call) and adds the memory to `store`; it is on
// disk when the awaitable completes. Throws what the embedding or the store throws; nothing is
// stored then. `store`, `embedder` and `doc` must outlive the call.
boost::asio::awaitable<void> add_to_store(VectorStore& store, OpenAIEmbeddingFunction& embedder, const MemoryDoc& doc);

// Embeds `query` with `embedder` (one call) and returns the `k` nearest memories of `store`,
// nearest first. Throws what the embedding or the store throws.
boost::asio::awaitable<std::vector<MemoryDoc>> search_store(VectorStore& store, OpenAIEmbeddingFunction& embedder,
                                                            std::string query, std::size_t k);

}  // namespace npc
