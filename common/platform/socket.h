// Stream sockets, for kivsim's connections (wire/sim_endpoint.h, wire/sim_protocol.h,
// the sim transport and kivsim's server): Unix sockets (Linux only) and TCP. A socket
// is an int on both platforms (a Winsock handle fits one); -1 is none. Winsock is
// started once, by the first call that needs it.
//
// The calls keep the C library's conventions: -1 with errno set on failure (EINTR
// where a signal interrupted the call, which the callers retry).
//
// Thread rule: plain functions; any thread, each socket used as the C library allows.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiv::platform {

// One buffer of a gathered send or a scattered receive: the layout and names of
// POSIX's iovec, so that code written for it reads the same.
struct IoBuffer {
  void* iov_base;
  std::size_t iov_len;
};

// A connection to the Unix socket at path, or -1 (always -1 on Windows).
int ConnectUnix(const std::string& path);
// A listening Unix socket at path (a socket file left by an earlier run is replaced),
// or -1 with the reason in *why.
int ListenUnix(const std::string& path, std::string* why);
// A TCP connection to host:port (a name or a numeric address, v4 or v6; the first
// address that answers), request and answer going out at once (no delay); or -1.
int ConnectTcp(const std::string& host, uint16_t port);
// A listening TCP socket on host:port (port 0: a free one, *boundPort then tells which),
// or -1 with the reason in *why ("cannot resolve HOST: ...", "cannot listen on TEXT: ...";
// text is how the caller names the address).
int ListenTcp(const std::string& host, uint16_t port, const std::string& text, uint16_t* boundPort,
              std::string* why);
// An accepted connection, TCP's made ready for request and answer (no delay); or -1.
int AcceptConnection(int listening);
// The process at the other end of an accepted connection, which tells clients apart:
// for a Unix socket its pid (the peer's credentials); over TCP 0 (unknown) on Linux,
// and on Windows for a loopback connection the owner of the peer's end in the
// system's TCP table (0 when the system names none, as under Wine).
pid_t PeerProcess(int s);

// One send of the buffers in order: the bytes sent, or -1. Never raises SIGPIPE.
long SendBuffers(int s, const IoBuffer* parts, int count);
// One receive into the buffers in order: the bytes received, 0 at the end of the
// stream, or -1.
long ReceiveBuffers(int s, IoBuffer* parts, int count);
long Receive(int s, void* buf, std::size_t len);
// Whether s has something to read (or has ended) within timeoutMs (0: now): 1, 0,
// or -1 on error.
int WaitReadable(int s, int timeoutMs);
// Ends both directions (a thread blocked on s returns); the socket stays open.
void ShutdownSocket(int s);
void CloseSocket(int s);
// A send that blocks longer than ms fails (kivsim's streams to slow readers).
void SetSendTimeout(int s, int ms);

}  // namespace kiv::platform
