/*
 * Turns one spoken line and its analysis into a stored memory: build_memory assembles the
 * document, and save_memory stamps it with the current time, waits for the store to take it and
 * hands the same document back.
 */
#include "routes/memory_ops.hpp"

#include "routes/npc_chat.hpp"
#include "routes/store_ops.hpp"
#include "timestamp.hpp"

namespace npc {

namespace {

// Metadata that is not an object, such as null, yields the fallback for each name; a member
// present as null is returned as null.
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
                                              VectorStore& store) {
  MemoryDoc doc = build_memory(std::move(speaker), std::move(message), metadata, now_timestamp());
  co_await add_to_store(store, *NPCChatRouter::_embedding_fn, doc);
  co_return doc;
}

}  // namespace npc
