// One transfer as a trace line shows it. The simulator's "kivsim trace" and the
// library's transfer hook print the same JSON line, so that what the host sent and
// what the device saw can be laid side by side.
#pragma once

#include <cstdint>
#include <string>

#include "wire/vendor_table.h"

namespace travox {

struct TransferTrace {
  std::string device;            // the unit's 8-character name
  const char* kind = "control";  // "control", "bulk-in", "bulk-out"
  bool deviceToHost = false;
  // control only
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint32_t ioctlCode = 0;
  std::string command;  // the command's name, "register", or "" when the family has none there
  uint32_t length = 0;
  uint8_t head[16] = {};  // the first data bytes moved
  uint32_t headLen = 0;
  const char* result = "ok";
  uint32_t actual = 0;

  void setHead(const uint8_t* p, uint32_t n) {
    headLen = n < sizeof head ? n : static_cast<uint32_t>(sizeof head);
    for (uint32_t i = 0; i < headLen; ++i) head[i] = p[i];
  }
};

// The trace line, without its end of line:
//   {"device":..,"kind":"control","direction":"in"|"out","command":..,"bRequest":..,
//    "wValue":..,"wIndex":..,"length":..,"ioctl":"0x22000C","data":"<hex>","actual":..,"result":..}
//   {"device":..,"kind":"bulk-in"|"bulk-out","direction":..,"length":..,"data":..,"actual":..,"result":..}
std::string TransferTraceJson(const TransferTrace& t);

// The command of the tables configured with (request, index); BootMethod by its
// request alone (its index carries data); else -1.
int CommandAt(const VendorTables& tables, uint8_t request, uint16_t index);
// The trace's name of a control request: "register" for request 0 (the register
// sequences), else the command's name, else "".
std::string ControlCommandName(const VendorTables& tables, uint8_t request, uint16_t index);

}  // namespace travox
