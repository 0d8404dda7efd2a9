/*
 * Checks whether a name can serve as a Windows directory name, and converts between UTF-8 text and
 * filesystem paths. The name check looks at single characters first, then at the ending, then at
 * device names, and reports the first problem it meets.
 */
#include "platform/file_paths.hpp"

#include <array>
#include <cctype>

namespace npc {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// True for CON, PRN, AUX, NUL, COM1-9 and LPT1-9 in any case: the device names Windows keeps in
// every directory. The part before the first dot counts, without the spaces before that dot.
bool reserved_device(std::string_view name) {
  // "nul .txt" is cut to "nul " and then to "nul", which matches; a name without a dot is taken
  // whole.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL"})
    if (equal_ignoring_case(stem, device)) return true;
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9')
    return equal_ignoring_case(stem.substr(0, 3), "COM") || equal_ignoring_case(stem.substr(0, 3), "LPT");
  return false;
}

}  // namespace

std::optional<std::string> windows_name_problem(std::string_view name) {
  // Unsigned, so the bytes of multi-byte UTF-8 characters are 0x80 or more and do not pass for
  // control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "not contain a control character";
    constexpr std::string_view refused = "<>:\"/\\|?*";
    if (refused.find(static_cast<char>(c)) != std::string_view::npos) return std::string("not contain '") + char(c) + "'";
  }
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return "not end with a dot or a space";
  if (reserved_device(name)) return "not be a device name Windows reserves (CON, PRN, AUX, NUL, COM1-9, LPT1-9)";
  return std::nullopt;
}

std::optional<std::string> host_name_problem(std::string_view name) {
#ifdef _WIN32
  return windows_name_problem(name);
#else
  (void)name;
  return std::nullopt;
#endif
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
  // The char8_t string marks the bytes as UTF-8; plain char would be read in the system's narrow
  // encoding on Windows.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace npc
