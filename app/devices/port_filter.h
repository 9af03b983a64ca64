// Which physical ports a command works on: shell glob patterns (fnmatch) matched
// against a device's 8-character name and against the port text of its interface
// path. A device is taken when any pattern matches either; an empty filter takes
// every device.
//
// Thread rule: one filter belongs to one thread (the front end's, or the device
// manager's owner thread); matches() notes which patterns were used.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// The port text of an interface path: the kernel's "BUS-P1.P2..." that a USB path
// carries after its name ("\\?\usb#vid_1209&pid_0001#usbport#3-1.4___#3-1.4" gives
// "3-1.4"); "" for a path without one (the simulator's).
std::string PortTextOfPath(std::string_view interfacePath);
// The 8 characters at positions 34 to 41 of the path, as the library reads them
// (trailing NULs of a short path dropped).
std::string DeviceNameOfPath(const std::string& interfacePath);

class PortFilter {
 public:
  PortFilter() = default;
  explicit PortFilter(std::vector<std::string> patterns);

  bool empty() const { return patterns_.empty(); }
  const std::vector<std::string>& patterns() const { return patterns_; }

  // true when the filter is empty or a pattern matches the device's name or
  // port text; notes the patterns that matched.
  bool matches(const std::string& interfacePath);
  // The patterns that have matched no device so far, in the order given.
  std::vector<std::string> unused() const;

 private:
  std::vector<std::string> patterns_;
  std::vector<bool> used_;
};

}  // namespace kiv
