#pragma once

#include <string>
#include <string_view>

namespace npc {

// `url` as it may be shown in a log line, a message or an answer: the password of its user
// part, if any, replaced by "***" ("http://user:***@host:11434"). Anything else is kept as
// given, a text that is not a URL with an authority included.
std::string url_without_password(std::string_view url);

}  // namespace npc
