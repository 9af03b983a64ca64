#include "common/platform/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv::platform {
namespace {

// The addresses of a TCP endpoint; null with the reason in *why.
addrinfo* Resolve(const std::string& host, uint16_t port, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    if (why) *why = "cannot resolve " + host + ": " + ::gai_strerror(rc);
    return nullptr;
  }
  return list;
}

// Request and answer go out at once: no waiting to gather small writes.
void NoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

int ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

int ListenUnix(const std::string& path, std::string* why) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return *why = "socket path too long", -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return *why = std::string("socket: ") + std::strerror(errno), -1;
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    *why = "cannot listen on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectTcp(const std::string& host, uint16_t port) {
  addrinfo* list = Resolve(host, port, nullptr);
  int fd = -1;
  for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (list) ::freeaddrinfo(list);
  if (fd >= 0) NoDelay(fd);
  return fd;
}

int ListenTcp(const std::string& host, uint16_t port, const std::string& text, uint16_t* boundPort,
              std::string* why) {
  addrinfo* list = Resolve(host, port, why);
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
      *why = "cannot listen on " + text + ": " + std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(list);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    *boundPort = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  return fd;
}

int AcceptConnection(int listening) {
  const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family != AF_UNIX) NoDelay(fd);
  }
  return fd;
}

pid_t PeerProcess(int s) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
  return cred.pid;
}

namespace {
// The buffers (at most 8) as sendmsg's and recvmsg's message; iov holds them.
msghdr Message(const IoBuffer* parts, int count, iovec (&iov)[8]) {
  if (count > 8) count = 8;
  for (int i = 0; i < count; ++i) iov[i] = {parts[i].iov_base, parts[i].iov_len};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = static_cast<std::size_t>(count < 0 ? 0 : count);
  return m;
}
}  // namespace

long SendBuffers(int s, const IoBuffer* parts, int count) {
  iovec iov[8];
  const msghdr m = Message(parts, count, iov);
  return ::sendmsg(s, &m, MSG_NOSIGNAL);
}

long ReceiveBuffers(int s, IoBuffer* parts, int count) {
  iovec iov[8];
  msghdr m = Message(parts, count, iov);
  return ::recvmsg(s, &m, 0);
}

long Receive(int s, void* buf, std::size_t len) { return ::recv(s, buf, len, 0); }

int WaitReadable(int s, int timeoutMs) {
  pollfd p{s, POLLIN, 0};
  const int n = ::poll(&p, 1, timeoutMs);
  return n < 0 ? -1 : n > 0 ? 1 : 0;
}

void ShutdownSocket(int s) { ::shutdown(s, SHUT_RDWR); }

void CloseSocket(int s) { ::close(s); }

void SetSendTimeout(int s, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace kiv::platform
