/*
 * Turns one transfer into a single JSON line and names a control request by its vendor command.
 * TransferTraceJson hex-encodes the captured head bytes and then prints one of two layouts:
 * control lines add the setup fields, command name and ioctl, while bulk lines carry only length,
 * data, actual and result. ControlCommandName relies on CommandAt, which searches the configured
 * command table.
 */
#include "wire/transfer_trace.h"

#include <cstdio>

namespace travox {

std::string TransferTraceJson(const TransferTrace& t) {
  std::string hex;
  char b[8];
  // With setHead capping headLen at 16, the hex holds at most 32 characters.
  for (uint32_t i = 0; i < t.headLen; ++i) {
    std::snprintf(b, sizeof b, "%02x", t.head[i]);
    hex += b;
  }
  // Device names and command names are plain letters and digits: nothing to escape.
  char buf[512];
  // Compares kind by its text, not by pointer.
  if (std::string(t.kind) == "control") {
    std::snprintf(buf, sizeof buf,
                  "{\"device\":\"%s\",\"kind\":\"control\",\"direction\":\"%s\",\"command\":\"%s\","
                  "\"bRequest\":%u,\"wValue\":%u,\"wIndex\":%u,\"length\":%u,\"ioctl\":\"0x%06X\","
                  "\"data\":\"%s\",\"actual\":%u,\"result\":\"%s\"}",
                  t.device.c_str(), t.deviceToHost ? "in" : "out", t.command.c_str(), t.bRequest, t.wValue,
                  t.wIndex, t.length, t.ioctlCode, hex.c_str(), t.actual, t.result);
  } else {
    std::snprintf(buf, sizeof buf,
                  "{\"device\":\"%s\",\"kind\":\"%s\",\"direction\":\"%s\",\"length\":%u,\"data\":\"%s\","
                  "\"actual\":%u,\"result\":\"%s\"}",
                  t.device.c_str(), t.kind, t.deviceToHost ? "in" : "out", t.length, hex.c_str(), t.actual,
                  t.result);
  }
  return buf;
}

int CommandAt(const VendorTables& tables, uint8_t request, uint16_t index) {
  for (int i = 0; i < kNamedCommands; ++i) {
    const VendorCommand& c = tables.commands[i];
    // Returns the first match in table order, and entries left at kUnconfiguredRequest never
    // match.
    if (c.request == request && c.index == index && c.request != kUnconfiguredRequest) return i;
  }
  const VendorCommand& boot = tables.commands[static_cast<int>(Cmd::BootMethod)];
  // BootMethod matches by request alone because its index carries data.
  if (request == boot.request && request != kUnconfiguredRequest) return static_cast<int>(Cmd::BootMethod);
  return -1;
}

std::string ControlCommandName(const VendorTables& tables, uint8_t request, uint16_t index) {
  // Request 0 is named before any lookup, so no configured command with request 0 is reported
  // here.
  if (request == 0) return "register";
  const int cmd = CommandAt(tables, request, index);
  const char* name = cmd >= 0 ? CommandName(cmd) : nullptr;
  return name ? name : "";
}

}  // namespace travox
