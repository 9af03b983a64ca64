// What a process asks of the system it runs on: its own program file, random bytes,
// the kind of a path's entry, and shell-style name patterns.
//
// Thread rule: plain functions; any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace kiv::platform {

// The full path of the running program's file; "" when the system does not say.
std::string ExecutablePath();

// The computer's name on the network ("" when it has none).
std::string HostName();

// Whether the process pid has ended (a client that held something); false for pid 0
// and when the system cannot tell.
bool ProcessEnded(pid_t pid);

// len bytes from the system's random source; false when it gives none.
bool RandomBytes(void* out, std::size_t len);

// What a folder's entry is, without following it: gone, a link (Linux: a symbolic link;
// Windows: a reparse point, a symbolic link or a junction), or anything else, whose
// status *st then holds (one system call on Linux).
enum class EntryKind { gone, link, other };
EntryKind StatEntry(const std::string& path, struct stat* st);

// Whether text matches a shell pattern: '*' any run of characters, '?' one, "[...]" one
// of a set (ranges, "!" or "^" first to negate), '\' taking the next character as it
// is. Linux uses the C library's fnmatch; Windows this module's own matcher, which
// agrees with it on these forms.
bool MatchesPattern(const std::string& pattern, const std::string& text);

}  // namespace kiv::platform
