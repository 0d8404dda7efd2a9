#include "platform/calendar.hpp"

#ifdef _WIN32
#include <iomanip>
#include <locale>
#include <sstream>
#else
#include <time.h>
#endif

namespace npc {

std::optional<std::time_t> parse_utc_time(const std::string& text, const char* format) {
  std::tm parts{};
#ifdef _WIN32
  // No strptime on Windows: the C++ library's time_get reads the same conversions. It stops
  // without failing where the text ends short of the format, so both get a last character that
  // must then match: a text cut short meets the format's next conversion or literal instead.
  std::istringstream in(text + '\x01');
  in.imbue(std::locale::classic());
  in >> std::get_time(&parts, (std::string(format) + '\x01').c_str());
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  const std::time_t at = ::_mkgmtime(&parts);
#else
  const char* end = ::strptime(text.c_str(), format, &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const std::time_t at = ::timegm(&parts);
#endif
  if (at == static_cast<std::time_t>(-1)) return std::nullopt;
  return at;
}

}  // namespace npc
