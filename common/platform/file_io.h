// PC files by descriptor, the part that differs between the platforms: opening (never
// inherited by programs the process starts; on Windows binary, with wide and long
// paths), reading and writing at an offset, flushing to the disk, the mode of a new
// file and a second descriptor of an open file. Everything else (read, write, lseek,
// fstat, close) is the C library's on both.
//
// Paths are the PC's text: on Linux bytes as they are, on Windows text of the ANSI
// code page, turned into UTF-16 (with the \\?\ prefix beyond 259 characters).
//
// Thread rule: plain functions; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiv::platform {

enum class FileAccess {
  read,                // an existing file, read only
  read_noblock,        // the same, opening without waiting (a FIFO opens at once)
  read_write,          // an existing file, read and write
  read_write_noblock,  // the same, opening without waiting (a FIFO opens at once)
  create_new,          // a new file, read and write; fails with EEXIST when there is one
  open_or_create,      // read and write, made (0644) when missing; opening without waiting
  append_or_create,    // write only, every write at the end, made (0644) when missing; not waiting
};

// A descriptor, or -1 with errno set.
int OpenFile(const std::string& path, FileAccess access);
// pread/pwrite: bytes moved, or -1 with errno set.
long ReadAt(int fd, void* buf, std::size_t len, uint64_t offset);
long WriteAt(int fd, const void* buf, std::size_t len, uint64_t offset);
// Puts the file's content on the disk; 0 or -1.
int SyncFile(int fd);
// The permission bits of a file being made (0644); nothing on Windows. 0 or -1.
int SetFileMode(int fd, unsigned mode);
// Another descriptor of the same open file (its own lifetime), or -1.
int DuplicateFile(int fd);

}  // namespace kiv::platform
