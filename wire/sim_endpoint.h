// Where kivsim listens and its clients connect: a Unix socket path, or TCP as
// "tcp:HOST:PORT" (HOST empty means 127.0.0.1; an IPv6 address in brackets,
// "tcp:[::1]:PORT"). Only connecting and listening differ; the frames on the
// connection are the same (wire/sim_protocol.h).
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace travox::simwire {

struct Endpoint {
  bool tcp = false;
  std::string path;  // the Unix socket, when !tcp
  std::string host;  // when tcp: a name or address, without brackets
  uint16_t port = 0;
};

inline constexpr char kTcpPrefix[] = "tcp:";

// Text that starts with "tcp:" is TCP and must be well formed; any other text is a
// Unix socket path. False with the reason in *why.
inline bool ParseEndpoint(const std::string& text, Endpoint* e, std::string* why) {
  *e = Endpoint{};
  if (!text.starts_with(kTcpPrefix)) {
    if (text.empty()) return *why = "empty socket path", false;
    e->path = text;
    return true;
  }
  const std::string rest = text.substr(std::strlen(kTcpPrefix));
  std::string host, port;
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string::npos) return *why = "'" + text + "': no ']' after the IPv6 address", false;
    host = rest.substr(1, close - 1);
    if (host.empty()) return *why = "'" + text + "': empty IPv6 address", false;
    if (close + 1 >= rest.size() || rest[close + 1] != ':') return *why = "'" + text + "': missing :PORT", false;
    port = rest.substr(close + 2);
  } else {
    const auto colon = rest.find(':');
    if (colon == std::string::npos) return *why = "'" + text + "': missing :PORT", false;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.find(':') != std::string::npos) return *why = "'" + text + "': an IPv6 address goes in brackets", false;
  }
  if (port.empty()) return *why = "'" + text + "': missing port", false;
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return *why = "'" + text + "': the port is a number 0 to 65535", false;
  const unsigned long n = std::stoul(port);
  if (n > 65535) return *why = "'" + text + "': the port is a number 0 to 65535", false;
  if (host.find_first_of(" \t[]/") != std::string::npos) return *why = "'" + text + "': bad host", false;
  e->tcp = true;
  e->host = host.empty() ? "127.0.0.1" : host;
  e->port = static_cast<uint16_t>(n);
  return true;
}

// The endpoint as text; an IPv6 host in brackets.
inline std::string EndpointText(const Endpoint& e) {
  if (!e.tcp) return e.path;
  const bool v6 = e.host.find(':') != std::string::npos;
  return std::string(kTcpPrefix) + (v6 ? "[" + e.host + "]" : e.host) + ":" + std::to_string(e.port);
}

namespace detail {
// The addresses of a TCP endpoint; null with the reason in *why.
inline addrinfo* Resolve(const Endpoint& e, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(e.port);
  const int rc = ::getaddrinfo(e.host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    if (why) *why = "cannot resolve " + e.host + ": " + ::gai_strerror(rc);
    return nullptr;
  }
  return list;
}

// Request and answer go out at once: no waiting to gather small writes.
inline void NoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}
}  // namespace detail

// A connection to the simulator, or -1.
inline int Connect(const Endpoint& e) {
  if (!e.tcp) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (e.path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, e.path.c_str(), e.path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
    return fd;
  }
  addrinfo* list = detail::Resolve(e, nullptr);
  int fd = -1;
  for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (list) ::freeaddrinfo(list);
  if (fd >= 0) detail::NoDelay(fd);
  return fd;
}

// A connection to the endpoint named by text (see ParseEndpoint), or -1.
inline int Connect(const std::string& text) {
  Endpoint e;
  std::string why;
  return ParseEndpoint(text, &e, &why) ? Connect(e) : -1;
}

// A listening socket on exactly the endpoint, or -1 with the reason in *why. A Unix
// socket file left by an earlier run is replaced; TCP port 0 takes a free port, which
// *bound then tells (with the port chosen).
inline int Listen(const Endpoint& e, Endpoint* bound, std::string* why) {
  *bound = e;
  if (!e.tcp) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (e.path.size() >= sizeof addr.sun_path) return *why = "socket path too long", -1;
    std::memcpy(addr.sun_path, e.path.c_str(), e.path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return *why = std::string("socket: ") + std::strerror(errno), -1;
    ::unlink(e.path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
      *why = "cannot listen on " + e.path + ": " + std::strerror(errno);
      ::close(fd);
      return -1;
    }
    return fd;
  }
  addrinfo* list = detail::Resolve(e, why);
  if (!list) return -1;
  int fd = -1;
  for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      *why = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
      *why = "cannot listen on " + EndpointText(e) + ": " + std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(list);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    bound->port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  return fd;
}

// An accepted connection, made ready for request and answer.
inline int Accept(int listenFd) {
  const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family != AF_UNIX) detail::NoDelay(fd);
  }
  return fd;
}

}  // namespace travox::simwire
