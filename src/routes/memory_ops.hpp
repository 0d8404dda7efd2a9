#pragma once
// save_memory: the one way a line becomes a stored memory.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "clients/memory_doc.hpp"
#include "clients/vector_store.hpp"
#include "json.hpp"
#include "memory_text.hpp"  // get_str_from_docs, the memory text of retrieved memories

namespace npc {

// Builds the memory's six metadata members in order (speaker, timestamp, then emotion,
// importance, type and tags from `metadata`, each defaulting to "neutral", 3, "unknown" and
// "none" only when absent) and adds it to `store` with the router's embedding client. Returns
// the MemoryDoc as built, once it is durable. Throws when the add fails; nothing is stored then.
boost::asio::awaitable<MemoryDoc> save_memory(std::string speaker, std::string message, const Json& metadata,
                                              VectorStore& store);

// The MemoryDoc that save_memory stores, stamped with `timestamp`.
MemoryDoc build_memory(std::string speaker, std::string message, const Json& metadata, std::string timestamp);

}  // namespace npc
