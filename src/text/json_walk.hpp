#pragma once
// The traversal shared by the service's two JSON-like text forms (the one-line JSON of the
// memory text and the literal style of the prompts): "{k: v, ...}" and "[a, b]", with the
// scalars and keys written by the caller.
#include <string>
#include <vector>

#include "text/json.hpp"

namespace npc {

// Appends `value` to `out`: objects as "{" key ": " value, ... "}", arrays as "[" a ", " b "]",
// members and items separated by ", ". `write_key(out, key)` writes each object key and
// `write_scalar(out, v)` every value that is neither an object nor an array. Keeps an explicit
// stack of open containers instead of recursing, so no nesting depth can exhaust the thread's stack.
template <class WriteScalar, class WriteKey>
void append_nested(std::string& out, const Json& value, WriteScalar write_scalar, WriteKey write_key) {
  struct Open {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Open> open;
  auto visit = [&](const Json& v) {
    if (v.is_object() || v.is_array()) {
      out += v.is_object() ? '{' : '[';
      open.push_back(Open{&v, v.cbegin()});
    } else {
      write_scalar(out, v);
    }
  };
  visit(value);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      out += top.container->is_object() ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out += ", ";
    if (top.container->is_object()) {
      write_key(out, top.next.key());
      out += ": ";
    }
    const Json& child = *top.next;
    ++top.next;  // before visit(), which may grow `open` and so move `top`
    visit(child);
  }
}

}  // namespace npc
