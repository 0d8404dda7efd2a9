#pragma once
// Small helpers the dialogue tests share: telling the fake's requests apart, the fixed console
// lines of an extraction, and a gate that holds the fake's answers until a test opens it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "fake_llm.hpp"
#include "text/json.hpp"
#include "text/schemas.hpp"

namespace npc::testing {

// The member names of a JSON object, in order.
inline std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

// The two lines an extraction of `message` with `schema` writes first.
inline std::string start_lines(const std::string& message, const RecordSchema& schema) {
  return "Received message for metadata extraction: " + message + "\nParser format instructions: " +
         schema.format_instructions + "\n";
}

// "insights", "style" or "metadata" for a JSON-mode request (told apart by the field names its
// format instructions carry), "" for any other chat request.
inline std::string analysis_of(const RecordedRequest& request) {
  const Json body = request.json();
  if (!body.contains("response_format")) return "";
  const std::string system = body["messages"][0]["content"];
  if (system.find("summary") != std::string::npos) return "insights";
  if (system.find("tone") != std::string::npos) return "style";
  if (system.find("emotion") != std::string::npos) return "metadata";
  return "?";
}

// The user message of a chat request.
inline std::string user_text(const RecordedRequest& request) { return request.json()["messages"][1]["content"]; }

// Holds callers until opened, by any thread. Shared with the fake's handler threads.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // True when the gate opened within `timeout`.
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, timeout, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace npc::testing
