#pragma once
// The few POSIX calls the tests make that Windows names otherwise: setenv, unsetenv, mkdtemp and
// getpid. The Windows build includes this header first in every test file; on Linux it is empty.
#ifdef _WIN32
#include <process.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

// An empty value unsets the variable on Windows; the service reads unset and empty alike.
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  return ::_putenv_s(name, value);
}

inline int unsetenv(const char* name) { return ::_putenv_s(name, ""); }

// Replaces the trailing "XXXXXX" of `pattern` and makes that directory; nullptr on failure.
inline char* mkdtemp(char* pattern) {
  std::string text(pattern);
  if (text.size() < 6 || text.compare(text.size() - 6, 6, "XXXXXX") != 0) return nullptr;
  static std::mt19937_64 random{std::random_device{}()};
  constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = text.size() - 6; i < text.size(); ++i) text[i] = kLetters[random() % 36];
    std::error_code error;
    if (std::filesystem::create_directory(text, error)) {
      text.copy(pattern, text.size());
      return pattern;
    }
    if (error) return nullptr;
  }
  return nullptr;
}
#endif
