// Where kivsim listens and its clients connect: a Unix socket path, or TCP as
// "tcp:HOST:PORT" (HOST empty means 127.0.0.1; an IPv6 address in brackets,
// "tcp:[::1]:PORT"). Only connecting and listening differ; the frames on the
// connection are the same (wire/sim_protocol.h).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "common/platform/socket.h"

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

// A connection to the simulator, or -1.
inline int Connect(const Endpoint& e) {
  return e.tcp ? kiv::platform::ConnectTcp(e.host, e.port) : kiv::platform::ConnectUnix(e.path);
}

// A connection to the endpoint named by text (see ParseEndpoint), or -1.
inline int Connect(const std::string& text) {
  Endpoint e;
  std::string why;
  return ParseEndpoint(text, &e, &why) ? Connect(e) : -1;
}

// A listening socket on exactly the endpoint, or -1 with the reason in *why. A Unix
// socket file left by an earlier run is replaced (Unix sockets: Linux only); TCP port 0
// takes a free port, which *bound then tells (with the port chosen).
inline int Listen(const Endpoint& e, Endpoint* bound, std::string* why) {
  *bound = e;
  if (!e.tcp) return kiv::platform::ListenUnix(e.path, why);
  return kiv::platform::ListenTcp(e.host, e.port, EndpointText(e), &bound->port, why);
}

// An accepted connection, made ready for request and answer.
inline int Accept(int listenFd) { return kiv::platform::AcceptConnection(listenFd); }

}  // namespace travox::simwire
