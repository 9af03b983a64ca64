#include "common/platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: the TCP table's owners (PeerProcess).
#include <iphlpapi.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace kiv::platform {
namespace {

// Winsock, started once for the process (and left running until it ends).
bool Started() {
  static const bool ok = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

SOCKET S(int s) { return static_cast<SOCKET>(s); }

int Fd(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

// Winsock reports through WSAGetLastError; callers look at errno.
long Failed() {
  errno = ::WSAGetLastError() == WSAEINTR ? EINTR : EIO;
  return -1;
}

std::string ErrorText(int code) {
  char* text = nullptr;
  ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = text ? text : "error " + std::to_string(code);
  if (text) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  return out;
}

addrinfo* Resolve(const std::string& host, uint16_t port, std::string* why) {
  if (!Started()) {
    if (why) *why = "cannot start Winsock";
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    if (why) *why = "cannot resolve " + host + ": " + ErrorText(rc);
    return nullptr;
  }
  return list;
}

// The listening sockets of ListenTcp, each with whether it was shut down. Windows'
// shutdown leaves a listening socket's accept waiting (Linux's makes it fail): so
// ShutdownSocket marks it and wakes the accept with a connection of its own, which
// AcceptConnection refuses, as it refuses every one after it.
std::mutex g_listenMu;
std::map<SOCKET, bool> g_listening;

bool ShutDown(SOCKET s) {
  std::lock_guard<std::mutex> lock(g_listenMu);
  auto it = g_listening.find(s);
  return it != g_listening.end() && it->second;
}

// Connects to the listening socket s (on loopback when it listens on every address)
// and lets the connection go at once.
void WakeAccept(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
  if (ss.ss_family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    if (a.sin_addr.s_addr == htonl(INADDR_ANY)) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (ss.ss_family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr)) a.sin6_addr = in6addr_loopback;
  }
  const SOCKET c = ::WSASocketW(ss.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (c == INVALID_SOCKET) return;
  ::connect(c, reinterpret_cast<sockaddr*>(&ss), len);
  ::closesocket(c);
}

void NoDelay(SOCKET s) {
  const BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace

// Unix sockets are kivsim's on Linux; the Windows build speaks TCP only.
int ConnectUnix(const std::string&) { return -1; }

int ListenUnix(const std::string& path, std::string* why) {
  *why = "cannot listen on " + path + ": Unix sockets are not available on Windows; use tcp:HOST:PORT";
  return -1;
}

int ConnectTcp(const std::string& host, uint16_t port) {
  addrinfo* list = Resolve(host, port, nullptr);
  SOCKET s = INVALID_SOCKET;
  for (addrinfo* a = list; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
    s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s != INVALID_SOCKET && ::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      ::closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  if (list) ::freeaddrinfo(list);
  if (s != INVALID_SOCKET) NoDelay(s);
  return Fd(s);
}

int ListenTcp(const std::string& host, uint16_t port, const std::string& text, uint16_t* boundPort,
              std::string* why) {
  addrinfo* list = Resolve(host, port, why);
  if (!list) return -1;
  SOCKET s = INVALID_SOCKET;
  for (addrinfo* a = list; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
    s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      *why = "socket: " + ErrorText(::WSAGetLastError());
      continue;
    }
    // No SO_REUSEADDR: on Windows it would let another program take the same port.
    const BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (a->ai_family == AF_INET6)
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
    if (::bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 || ::listen(s, 64) != 0) {
      *why = "cannot listen on " + text + ": " + ErrorText(::WSAGetLastError());
      ::closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  ::freeaddrinfo(list);
  if (s == INVALID_SOCKET) return -1;
  {
    std::lock_guard<std::mutex> lock(g_listenMu);
    g_listening[s] = false;
  }
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    *boundPort = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  return Fd(s);
}

int AcceptConnection(int listening) {
  auto refused = [] {
    errno = EINVAL;
    return -1;
  };
  if (ShutDown(S(listening))) return refused();
  const SOCKET s = ::accept(S(listening), nullptr, nullptr);
  if (ShutDown(S(listening))) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    return refused();
  }
  if (s == INVALID_SOCKET) return static_cast<int>(Failed());
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  NoDelay(s);
  return Fd(s);
}

long SendBuffers(int s, const IoBuffer* parts, int count) {
  WSABUF bufs[8];
  if (count > 8) count = 8;
  for (int i = 0; i < count; ++i) {
    bufs[i].buf = static_cast<char*>(parts[i].iov_base);
    bufs[i].len = static_cast<ULONG>(parts[i].iov_len);
  }
  DWORD sent = 0;
  if (::WSASend(S(s), bufs, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) != 0) return Failed();
  return static_cast<long>(sent);
}

long ReceiveBuffers(int s, IoBuffer* parts, int count) {
  WSABUF bufs[8];
  if (count > 8) count = 8;
  for (int i = 0; i < count; ++i) {
    bufs[i].buf = static_cast<char*>(parts[i].iov_base);
    bufs[i].len = static_cast<ULONG>(parts[i].iov_len);
  }
  DWORD got = 0, flags = 0;
  if (::WSARecv(S(s), bufs, static_cast<DWORD>(count), &got, &flags, nullptr, nullptr) != 0) {
    // The peer ended the connection without a clean close: as an end of stream.
    if (::WSAGetLastError() == WSAECONNRESET) return 0;
    return Failed();
  }
  return static_cast<long>(got);
}

long Receive(int s, void* buf, std::size_t len) {
  IoBuffer one{buf, len};
  return ReceiveBuffers(s, &one, 1);
}

int WaitReadable(int s, int timeoutMs) {
  WSAPOLLFD p{};
  p.fd = S(s);
  p.events = POLLRDNORM;
  const int n = ::WSAPoll(&p, 1, timeoutMs);
  return n < 0 ? -1 : n > 0 ? 1 : 0;
}

void ShutdownSocket(int s) {
  bool listening;
  {
    std::lock_guard<std::mutex> lock(g_listenMu);
    auto it = g_listening.find(S(s));
    listening = it != g_listening.end();
    if (listening) it->second = true;
  }
  if (listening) {
    WakeAccept(S(s));
  } else {
    ::shutdown(S(s), SD_BOTH);
  }
}

void CloseSocket(int s) {
  {
    std::lock_guard<std::mutex> lock(g_listenMu);
    g_listening.erase(S(s));
  }
  ::closesocket(S(s));
}

void SetSendTimeout(int s, int ms) {
  const DWORD t = static_cast<DWORD>(ms);
  ::setsockopt(S(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
}

namespace {

// The system's table of TCP connections of one address family with their owners'
// pids; empty when it gives none.
std::vector<char> TcpTable(ULONG family) {
  std::vector<char> table;
  ULONG size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    table.resize(size);
    const DWORD rc = ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                           TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == NO_ERROR) return table;
    if (rc != ERROR_INSUFFICIENT_BUFFER) break;
    size += 16 * 1024;  // room for connections made meanwhile
  }
  return {};
}

}  // namespace

// Over loopback the peer's end of the connection is a row of this machine's TCP
// table: the one whose local address is our peer's and whose remote address is ours.
pid_t PeerProcess(int s) {
  sockaddr_storage peer{}, self{};
  int peerLen = sizeof peer, selfLen = sizeof self;
  if (::getpeername(S(s), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
      ::getsockname(S(s), reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 || peer.ss_family != self.ss_family)
    return 0;
  if (peer.ss_family == AF_INET) {
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    const auto& m = reinterpret_cast<const sockaddr_in&>(self);
    if ((ntohl(p.sin_addr.s_addr) >> 24) != 127) return 0;
    const std::vector<char> bytes = TcpTable(AF_INET);
    if (bytes.empty()) return 0;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(bytes.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& r = table->table[i];
      if (r.dwLocalAddr == p.sin_addr.s_addr && static_cast<u_short>(r.dwLocalPort) == p.sin_port &&
          r.dwRemoteAddr == m.sin_addr.s_addr && static_cast<u_short>(r.dwRemotePort) == m.sin_port)
        return static_cast<pid_t>(r.dwOwningPid);
    }
    return 0;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto& m = reinterpret_cast<const sockaddr_in6&>(self);
    if (!IN6_IS_ADDR_LOOPBACK(&p.sin6_addr)) return 0;
    const std::vector<char> bytes = TcpTable(AF_INET6);
    if (bytes.empty()) return 0;
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(bytes.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& r = table->table[i];
      if (std::memcmp(r.ucLocalAddr, &p.sin6_addr, 16) == 0 && static_cast<u_short>(r.dwLocalPort) == p.sin6_port &&
          std::memcmp(r.ucRemoteAddr, &m.sin6_addr, 16) == 0 && static_cast<u_short>(r.dwRemotePort) == m.sin6_port)
        return static_cast<pid_t>(r.dwOwningPid);
    }
  }
  return 0;
}

}  // namespace kiv::platform
