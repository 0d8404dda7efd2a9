#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <stdexcept>

namespace npc::testing {

// A loopback port where connections are refused: it is bound, so that no server of this test
// or of one running beside it can take it, but never listened on. It stays so for the life of
// the process. (A port freed by closing a listener may be taken by another server at once.)
inline unsigned short refused_port() {
#ifdef _WIN32
  WSADATA winsock{};
  ::WSAStartup(MAKEWORD(2, 2), &winsock);  // counted: harmless beside Asio's own
  const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd == INVALID_SOCKET) throw std::runtime_error("no socket for a refused port");
#else
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket for a refused port");
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot bind a refused port");
  }
  return ntohs(address.sin_port);  // fd is kept open on purpose
}

}  // namespace npc::testing
