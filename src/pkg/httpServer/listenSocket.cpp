/*
 * Turns the configured address and port into a bound, listening TCP socket for the server's accept
 * loop. An empty address and a given one take separate paths, but both create sockets through one
 * helper and start listening through another. Failure yields an empty descriptor with the cause in
 * `why`, which Server::Start puts after its address prefix.
 */
#include "pkg/httpServer/listenSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "pkg/orvCore/error.h"

namespace httpserver {

// Binds and listens; an empty address takes every interface of both
// families through one IPv6 socket, or IPv4 alone where IPv6 is off.
orvcore::Fd BindListen(const Options& o, bool& dual, std::string& why) {
  dual = false;
  auto finish = [&why](orvcore::Fd& g) -> orvcore::Fd {
    if (::listen(g.get(), SOMAXCONN) != 0) {
      why = "listen: " + orvcore::ErrnoText(errno);
      return {};
    }
    return std::move(g);
  };
  auto open = [&why](int family) -> int {
    // Non-blocking because acceptLoop accepts up to 64 connections per wakeup and relies on EAGAIN
    // to stop; a blocking accept would keep it from seeing wakeFd.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      why = "socket: " + orvcore::ErrnoText(errno);
      return -1;
    }
    int one = 1;
    // Only SO_REUSEADDR: with SO_REUSEPORT a second server on a port in use
    // would bind silently and share its traffic.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return fd;
  };
  if (o.address.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int gai = getaddrinfo(nullptr, o.port.c_str(), &hints, &res);
    if (gai != 0) {
      why = gai_strerror(gai);
      return {};
    }
    // The lookup serves only to turn the port text into a number, which both families then bind.
    // Port "0" stays 0, so the kernel picks one and Start reads it back with getsockname.
    uint16_t port = ntohs(reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_port);
    freeaddrinfo(res);
    orvcore::Fd g(open(AF_INET6));
    if (g) {
      int zero = 0;
      setsockopt(g.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(port);
      if (::bind(g.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        dual = true;
        return finish(g);
      }
      why = "bind: " + orvcore::ErrnoText(errno);
      if (errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT) return {};
    } else if (errno != EAFNOSUPPORT) {
      return {};
    }
    orvcore::Fd g4(open(AF_INET));
    if (!g4) return {};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(g4.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      why = "bind: " + orvcore::ErrnoText(errno);
      return {};
    }
    return finish(g4);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(o.address.c_str(), o.port.c_str(), &hints, &res);
  if (gai != 0) {
    why = gai_strerror(gai);
    return {};
  }
  orvcore::Fd out;
  // The first address that binds and listens wins. `why` may still hold an earlier candidate's
  // error then, so success is judged by the descriptor.
  for (addrinfo* a = res; a && !out; a = a->ai_next) {
    orvcore::Fd g(open(a->ai_family));
    if (!g) continue;
    if (a->ai_family == AF_INET6) {
      int one = 1;
      // A given IPv6 address, even "::", serves IPv6 alone, and `dual` stays false.
      setsockopt(g.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    if (::bind(g.get(), a->ai_addr, a->ai_addrlen) != 0) {
      why = "bind: " + orvcore::ErrnoText(errno);
      continue;
    }
    out = finish(g);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace httpserver
