#include "main/announce.hpp"

#include <cstdio>

#include "log/log.hpp"
#include "main/serving.hpp"
#include "platform/file_replace.hpp"
#include "platform/process_id.hpp"

namespace npc {

std::string listening_record(const std::string& address, unsigned short port, long pid) {
  // The address is a dotted IPv4 literal, nothing to escape.
  return "{\"event\":\"listening\",\"address\":\"" + address + "\",\"port\":" + std::to_string(port) +
         ",\"pid\":" + std::to_string(pid) + "}";
}

void announce_listening(const Settings& settings, unsigned short port) {
  const std::string line = listening_record(SERVICE_HOST, port, this_process_id()) + "\n";
  // The file first: when it fails, no record announces a service that is about to stop.
  if (!settings.ready_file.empty()) replace_file(settings.ready_file, line);
  logger()->flush();
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace npc
