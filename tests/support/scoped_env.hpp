#pragma once
// An environment variable set, or unset, for one test's scope.
#include <cstdlib>
#include <optional>
#include <string>

namespace npc::testing {

// Sets `name` to `value` (unsets it when `value` is null) and restores what it was on
// destruction. Not thread-safe: the environment is the process's.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace npc::testing
