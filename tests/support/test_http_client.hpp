#pragma once
// A small blocking HTTP/1.1 client for tests: one request per call, or raw bytes on a socket.
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "text/json.hpp"

namespace npc::testing {

struct TestReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  Json json() const { return Json::parse(body); }
};

// Sends one request to 127.0.0.1:`port` on a fresh connection and reads the whole answer.
// Throws std::runtime_error when the connection fails or the answer is not HTTP.
TestReply send_request(unsigned short port, const std::string& method, const std::string& target,
                       const std::string& body = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

// POST with a JSON body.
inline TestReply post_json(unsigned short port, const std::string& target, const Json& body) {
  return send_request(port, "POST", target, body.dump(), {{"Content-Type", "application/json"}});
}

// Writes `bytes` as they are, then reads until the server closes the connection or
// `wait` passes. Returns everything the server sent; `closed_by_server`, when given, tells
// whether the server ended the connection (rather than the wait running out).
std::string exchange_raw(unsigned short port, const std::string& bytes,
                         std::chrono::milliseconds wait = std::chrono::milliseconds(3000),
                         bool* closed_by_server = nullptr);

}  // namespace npc::testing
