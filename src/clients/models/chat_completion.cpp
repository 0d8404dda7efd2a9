#include "clients/models/chat_completion.hpp"

#include <stdexcept>

namespace npc {

FirstChoice first_choice(const Json& body, NonObjectChoice non_object) {
  const auto choices = body.find("choices");
  const bool listed = choices != body.end() && choices->is_array() && !choices->empty();
  if (!listed || (non_object == NonObjectChoice::refused && !choices->front().is_object()))
    throw std::runtime_error("OpenAI response has no choices");
  const Json& choice = choices->front();
  if (!choice.is_object()) return FirstChoice{.choice = &choice, .message = nullptr};
  const auto message = choice.find("message");
  const bool has_message = message != choice.end() && message->is_object();
  return FirstChoice{.choice = &choice, .message = has_message ? &*message : nullptr};
}

}  // namespace npc
