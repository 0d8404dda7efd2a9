/*
 * Without a source, every caller shares one default-constructed view, built once on first use.
 */
#include "clients/store/checkpoint_book.hpp"

namespace npc {

std::shared_ptr<const MemoryView> view_from(const ViewSource* source, const std::string& memory_key) {
  static const auto everything = std::make_shared<const MemoryView>();
  return source ? source->view_of(memory_key) : everything;
}

}  // namespace npc
