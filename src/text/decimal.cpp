#include "text/decimal.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#if defined(_LIBCPP_VERSION)
#include <clocale>
#if defined(__APPLE__)
#include <xlocale.h>
#else
#include <locale.h>
#endif
#define NPC_DOUBLE_BY_STRTOD 1
#endif

namespace npc {

#ifndef NPC_DOUBLE_BY_STRTOD

std::from_chars_result read_double(const char* first, const char* last, double& value) {
  return std::from_chars(first, last, value);
}

#else

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the longest prefix of [first, last) in from_chars' general format, digits and
// exponent only (inf and nan are left to strtod's own reading); `first` when there is none.
const char* decimal_end(const char* first, const char* last) {
  const char* at = first;
  if (at != last && *at == '-') ++at;
  const char* digits = at;
  while (at != last && is_digit(*at)) ++at;
  bool any = at != digits;
  if (at != last && *at == '.') {
    ++at;
    const char* fraction = at;
    while (at != last && is_digit(*at)) ++at;
    any = any || at != fraction;
  }
  if (!any) return first;
  if (at != last && (*at == 'e' || *at == 'E')) {
    const char* exponent = at + 1;
    if (exponent != last && (*exponent == '+' || *exponent == '-')) ++exponent;
    if (exponent != last && is_digit(*exponent)) {
      at = exponent;
      while (at != last && is_digit(*at)) ++at;
    }
  }
  return at;
}

locale_t c_locale() {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

}  // namespace

std::from_chars_result read_double(const char* first, const char* last, double& value) {
  const char* end = decimal_end(first, last);
  if (end == first) {
    // inf, infinity or nan, in any case, after an optional '-'.
    const char* word = first != last && *first == '-' ? first + 1 : first;
    for (const char* name : {"infinity", "inf", "nan"}) {
      const std::size_t length = std::strlen(name);
      if (static_cast<std::size_t>(last - word) < length || ::strncasecmp(word, name, length) != 0) continue;
      end = word + length;
      break;
    }
    if (end == first) return {first, std::errc::invalid_argument};
  }
  // strtod needs a terminated string; numbers are short, so this rarely allocates.
  const std::string text(first, end);
  errno = 0;
  const double parsed = ::strtod_l(text.c_str(), nullptr, c_locale());
  if (errno == ERANGE) return {end, std::errc::result_out_of_range};
  value = parsed;
  return {end, std::errc{}};
}

#endif

}  // namespace npc
