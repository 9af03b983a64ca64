// Arbitrary host traffic against the simulated device: control requests (decoded
// against the sample family), bulk transfers and faults, in any order.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/sim_device.h"

namespace {

struct Input {
  const uint8_t* p;
  std::size_t n;
  uint8_t u8() { return n ? (--n, *p++) : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() { return static_cast<uint32_t>(u16() | static_cast<uint32_t>(u16()) << 16); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const auto family = kivsim::LoadFamily(KIV_SOURCE_DIR "/data/program/TRAVOX.ini");
  if (!family) return 0;
  kivsim::SimDevice dev(family, "FUZZDEV1");
  Input in{data, size};
  std::vector<uint8_t> buf;
  std::string why;
  while (in.n > 0) {
    uint32_t actual = 0;
    switch (in.u8() % 4) {
      case 0: {  // control request; the low bits of the request pick a link command or a register
        kivsim::Setup s;
        const uint8_t r = in.u8();
        s.bRequest = r < 16 ? 0 : static_cast<uint8_t>(32 + r % 60);
        s.wIndex = r < 16 ? in.u16() : static_cast<uint16_t>(0x100 + r % 60);
        s.wValue = in.u16();
        s.deviceToHost = in.u8() & 1;
        s.length = static_cast<uint16_t>(in.u8() * 3);
        buf.assign(s.length, 0);
        for (auto& b : buf) b = in.u8();
        dev.control(s, buf.data(), &actual);
        break;
      }
      case 1: {
        buf.assign(in.u16() % 4096 + 1, 0);
        dev.bulkIn(buf.data(), static_cast<uint32_t>(buf.size()), &actual);
        break;
      }
      case 2: {
        buf.assign(in.u16() % 4096 + 1, in.u8());
        dev.bulkOut(buf.data(), static_cast<uint32_t>(buf.size()), &actual);
        break;
      }
      case 3: {
        const auto kind = static_cast<kivsim::FaultKind>(in.u8() % 9);
        std::vector<long> args;
        for (int i = in.u8() % 3; i > 0; --i) args.push_back(static_cast<long>(in.u8() % 5) - 1);
        dev.setFault(kind, args, &why);
        break;
      }
    }
  }
  return 0;
}
