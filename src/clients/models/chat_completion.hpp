#pragma once
// The first choice of a Chat Completions answer, read the same way by every caller.
#include "text/json.hpp"

namespace npc {

// What first_choice does with a first choice that is not a JSON object.
enum class NonObjectChoice {
  kept,     // returned as it is, with no message
  refused,  // refused as if there were no choices
};

// The first choice of a Chat Completions answer and its message. Both point into the answer
// they were read from, which must outlive them.
struct FirstChoice {
  const Json* choice;   // choices[0], of any JSON type; never null
  const Json* message;  // choices[0].message when choices[0] is an object and it is an object; else null
};

// Returns the first choice of `body`. Throws std::runtime_error "OpenAI response has no choices"
// when `body` has no "choices" array or the array is empty, and, under NonObjectChoice::refused,
// when its first element is not an object.
FirstChoice first_choice(const Json& body, NonObjectChoice non_object);

}  // namespace npc
