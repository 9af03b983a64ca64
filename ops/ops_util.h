// Shared parts of the firmware operations: parameter blocks, bounded reply reads,
// path commands and PC-file helpers.
//
// Thread rule: stateless; every function works on its own buffers and channel.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "link/vendor_table.h"

namespace travox::ops {

// Result of an operation whose device sent something unusable (a chunk size of 0 or
// not a multiple of 512, a size beyond what the operation can hold).
inline constexpr int kBadDeviceReply = 280;

// Reply buffers of the operations, and the transfer block.
inline constexpr uint32_t kReply256 = 256;
inline constexpr uint32_t kBlock64 = 64;

// A command's parameter block: the words, zero-padded to the command's table length;
// sent through the request filter.
int SendWords(Cmd c, std::initializer_list<uint32_t> words, uint32_t device);
// The same through the control core directly (no filter, no watchdog unless given).
int SendWordsCore(Cmd c, std::initializer_list<uint32_t> words, uint32_t device, uint32_t watchMs = 0);
// A command without data stage through the filter.
int SendPlain(Cmd c, uint32_t device);
// Reads a command's reply through the filter into buf (capacity bytes, zero-filled
// first); a configured length above capacity is clipped to it.
int ReadReply(Cmd c, uint8_t* buf, uint32_t capacity, uint32_t device);
// The same through the control core directly.
int ReadReplyCore(Cmd c, uint8_t* buf, uint32_t capacity, uint32_t device);

// A path command: wIndex from the table, wValue and data-stage length the path's
// length plus its NUL. Through the control core, or the filter when filtered.
// 22 when the path is null or does not fit a data stage.
int SendPath(Cmd c, const char* path, uint32_t device, bool filtered = false);

// Blocking whole reads and writes on a PC file descriptor: bytes moved, or -1.
long ReadFd(int fd, uint8_t* buf, std::size_t len);
long WriteFd(int fd, const uint8_t* buf, std::size_t len);

}  // namespace travox::ops
