// npc-recall: long-term memory and in-character replies for the NPCs of a game.
//
// Usage: npc-recall <OPENAI_API_KEY>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include "log/log.hpp"
#include "main/serving.hpp"
#include "main/startup.hpp"

namespace {

// Overwrites the key's characters in the process's argument area, so that it no longer shows in
// the process list (/proc/<pid>/cmdline, ps).
void hide_argument(char* argument) { std::memset(argument, 'x', std::strlen(argument)); }

int fail(const std::string& message, int status) {
  std::fprintf(stderr, "npc-recall: %s\n", message.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: npc-recall <OPENAI_API_KEY>", 2);
  const std::string key = argv[1];
  hide_argument(argv[1]);

  try {
    npc::setup_dialogue_service(key);
  } catch (const std::exception& e) {
    return fail(e.what(), 1);
  }

  npc::raise_descriptor_limit();
  int status = 0;
  try {
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(npc::SERVICE_HOST), npc::SERVICE_PORT);
    status = npc::serve(endpoint);
  } catch (const boost::system::system_error& e) {
    return fail(std::string("cannot listen on ") + npc::SERVICE_HOST + ":" + std::to_string(npc::SERVICE_PORT) + ": " +
                    e.code().message(),
                3);
  }
  // Outbound calls may still be in flight on worker threads; every acknowledged memory is on
  // disk already, so the process ends here without waiting for them or running destructors.
  std::fflush(stdout);
  npc::logger()->flush();
  std::_Exit(status);
}
