// kivpro-cli device: one firmware operation of libtravox on one device, for checks by
// hand and in scripts (ISP core, NAND, firmware, device files, whole images).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/cli/cli.h"
#include "app/job/image_key.h"
#include "app/job/nand_block.h"
#include "app/settings/result_codes.h"
#include "common/pc_file.h"
#include "travox.h"

namespace kiv::cli {
namespace {

constexpr uint32_t kPack = 512;
constexpr uint32_t kEntryTail = 13;  // type, size, attributes after the name's NUL

uint32_t Number(const std::string& what, const std::string& text) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || v > 0xFFFFFFFFul) throw UsageError{what + " is not a number: " + text};
  return static_cast<uint32_t>(v);
}

// The entries of a listing, parsed within the packs: names end at a NUL inside the
// packs, records that would run past them end the listing.
void PrintListing(const std::vector<uint8_t>& packs) {
  for (std::size_t i = 0; i < packs.size();) {
    if (packs[i] == '*') {
      ++i;
      continue;
    }
    const auto nul = std::find(packs.begin() + static_cast<long>(i), packs.end(), 0);
    const std::size_t end = static_cast<std::size_t>(nul - packs.begin());
    if (nul == packs.end() || end + 1 + kEntryTail > packs.size()) break;
    const std::string name(packs.begin() + static_cast<long>(i), nul);
    const uint8_t type = packs[end + 1];
    const uint8_t* s = &packs[end + 2];
    const uint32_t size = s[0] | s[1] << 8 | s[2] << 16 | static_cast<uint32_t>(s[3]) << 24;
    if (name != "." && name != ".." && type <= 1) std::printf("%s\t%s\t%u\n", type == 0 ? "dir" : "file", name.c_str(), size);
    i = end + 1 + kEntryTail;
  }
}

// A PC file the operation reads: refused with a message naming it unless it is a
// regular file (a FIFO would block, /dev/zero stream without end).
bool UsableInput(const std::string& pc) {
  const kiv::PcFileStatus st = kiv::CheckRegularFile(pc);
  if (st == kiv::PcFileStatus::ok) return true;
  std::fprintf(stderr, "kivpro-cli: '%s' %s\n", pc.c_str(), kiv::PcFileStatusText(st));
  return false;
}

// Writes a PC file into a device file: exactly the bytes of the size the file had when
// it was opened (a file that shrinks meanwhile fails; one that grows is cut there).
int Put(const std::string& pc, const std::string& dev, uint32_t device) {
  kiv::PcFileStatus st;
  uint64_t size = 0;
  const int fd = kiv::OpenRegularFile(pc, &st, &size);
  if (fd < 0) {
    std::fprintf(stderr, "kivpro-cli: '%s' %s\n", pc.c_str(), kiv::PcFileStatusText(st));
    return TRAVOX_ERR_FILE_OPEN;
  }
  int rc = CreateFileResourceFile(dev.c_str(), device);
  std::vector<uint8_t> chunk(0x10000);
  for (uint64_t left = size; rc == 0 && left > 0;) {
    const ssize_t n = ::read(fd, chunk.data(), static_cast<std::size_t>(std::min<uint64_t>(left, chunk.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "kivpro-cli: '%s' ended before its size of %llu bytes\n", pc.c_str(),
                   static_cast<unsigned long long>(size));
      rc = TRAVOX_ERR_FILE_OPEN;
      break;
    }
    rc = WriteFileBuffer2Dram(chunk.data(), static_cast<uint32_t>(n), device);
    left -= static_cast<uint64_t>(n);
  }
  ::close(fd);
  return rc == 0 ? CloseResourceFile(device) : rc;
}

// Fetches a device file: the PC file takes its new content only when the whole file
// arrived; on any failure it stays as it was.
int Get(const std::string& dev, const std::string& pc, uint32_t device) {
  kiv::ReplacementFile out(pc);
  if (out.fd() < 0) {
    std::fprintf(stderr, "kivpro-cli: cannot write '%s'\n", pc.c_str());
    return TRAVOX_ERR_FILE_OPEN;
  }
  int32_t percent = 0;
  int rc = GetBulkDataFromFW(reinterpret_cast<const uint8_t*>(dev.c_str()), static_cast<uint32_t>(dev.size() + 1),
                             out.fd(), &percent, device);
  if (rc == TRAVOX_ERR_NO_FILE) std::fprintf(stderr, "kivpro-cli: the device holds no file '%s'\n", dev.c_str());
  if (rc == 0 && !out.commit()) rc = TRAVOX_ERR_PC_WRITE;
  return rc;
}

int Operate(const std::string& op, const std::vector<std::string>& a, uint32_t d) {
  auto need = [&](std::size_t n) {
    if (a.size() != n) throw UsageError{"device " + op + " takes " + std::to_string(n) + " argument(s)"};
  };
  if (op == "isp") {
    if (a.empty() || a.size() > 2) throw UsageError{"device isp takes CORE [CORE_ADDRESS]"};
    uint32_t method = 0;
    if (!UsableInput(a[0])) return TRAVOX_ERR_FILE_OPEN;
    const int rc = KivChcekIspCon(a[0].c_str(), nullptr, a.size() > 1 ? Number("core address", a[1]) : 0, &method, d);
    std::printf("boot method %u\n", method);
    return rc;
  }
  if (op == "version") {
    need(0);
    uint8_t v[8];
    const int rc = Kiv_ISPVersionGet(v, d);
    if (rc == 0) std::printf("%u.%u\n", v[4] | v[5] << 8, v[0] | v[1] << 8);
    return rc;
  }
  if (op == "erase") return need(0), KivNandTotalErase(0, d);
  if (op == "alloc") {
    need(2);
    return KivRsvAllocate(Number("A size", a[0]), Number("B size", a[1]), 0, d);
  }
  if (op == "format") return need(0), KivNandFormat(d);
  if (op == "header") {
    need(0);
    uint8_t h[512] = {}, g[kNandBlockInfoBytes] = {};
    int rc = KivRsvaHeaderGet(h, sizeof h, d);
    if (rc == 0) rc = KivNandBlockInfoGet(g, d);
    if (rc != 0) return rc;
    const auto block = static_cast<uint32_t>(NandBlockBytes(g));
    std::printf("signature %.8s magic 0x%04X check %s block %u bytes A %u blocks B %u blocks\n",
                reinterpret_cast<const char*>(h), h[8] | h[9] << 8,
                static_cast<uint16_t>((h[12] | h[13] << 8) + (h[14] | h[15] << 8)) == 0 ? "ok" : "bad", block,
                h[36] | h[37] << 8, h[38] | h[39] << 8);
    return 0;
  }
  if (op == "fw-program") {
    need(1);
    return UsableInput(a[0]) ? KivNandFwProgram(a[0].c_str(), d) : TRAVOX_ERR_FILE_OPEN;
  }
  if (op == "fw-read") return need(1), KivNandFwRead(a[0].c_str(), d);
  if (op == "mount") return need(0), NandRsvMount(d);
  if (op == "unmount") return need(0), NandRsvUnMount(d);
  if (op == "mkdir") return need(1), KivDirEx(a[0].c_str(), d);
  if (op == "put") return need(2), Put(a[0], a[1], d);
  if (op == "rm") return need(1), DeleteResourceDirectory(a[0].c_str(), d);
  if (op == "ls") {
    need(1);
    uint16_t packs = 0;
    int rc = GetFileInfoBulkPackCount(a[0].c_str(), &packs, d);
    if (rc != 0 || packs == 0) return rc;
    std::vector<uint8_t> buf(packs * kPack + 1024u, 0);
    if ((rc = GetResourceFileFromFW(buf.data(), packs * kPack, d)) == 0) {
      buf.resize(packs * kPack);
      PrintListing(buf);
    }
    return rc;
  }
  if (op == "get") return need(2), Get(a[0], a[1], d);
  if (op == "img-get" || op == "img-put") {
    need(2);
    if (a[0] != "A" && a[0] != "B") throw UsageError{"the image is A or B"};
    const uint32_t image = a[0] == "A" ? 0 : 1;
    if (op == "img-put" && !UsableInput(a[1])) return 1;
    return op == "img-get" ? KivRSVImgGet(image, a[1].c_str(), kImageKey, kImageKeyLength, d)
                           : KivRSVUpdateTurbo(image, a[1].c_str(), kImageKey, kImageKeyLength, d);
  }
  throw UsageError{"unknown device operation '" + op + "'"};
}

int Run(Context& ctx, std::vector<std::string>& args) {
  std::string family, index = "0";
  TakeOption(args, "--family", family);
  TakeOption(args, "--index", index);
  if (family.empty()) throw UsageError{"device needs --family TRAVOX.ini"};
  if (args.empty()) throw UsageError{"device needs an operation"};
  const std::string op = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  args.clear();
  if (Load_IniFile(family.c_str()) != TRAVOX_OK) {
    const kiv::PcFileStatus st = kiv::CheckRegularFile(family);
    std::fprintf(stderr, "kivpro-cli: cannot open vendor-command file '%s': %s\n", family.c_str(),
                 st == kiv::PcFileStatus::ok ? "cannot be read" : kiv::PcFileStatusText(st));
    return 2;
  }
  if (!ctx.sim.empty() && Sys_SetTransport(("sim:" + ctx.sim).c_str()) != 0) {
    std::fprintf(stderr, "kivpro-cli: cannot use simulator socket '%s'\n", ctx.sim.c_str());
    return 2;
  }
  const uint32_t device = Number("--index", index);
  if (Sys_EnumDevice() != TRAVOX_OK || !Sys_ChkDevValide(device)) {
    std::fprintf(stderr, "kivpro-cli: no device %u\n", device);
    return kExitNoDevice;
  }
  // One process at a time works on a device: another one's transfers would interleave.
  if (const int held = Travox_ClaimDevice(device); held != TRAVOX_OK) {
    std::fprintf(stderr, held == TRAVOX_ERR_IN_USE ? "kivpro-cli: device %u is in use by another process\n"
                                                   : "kivpro-cli: no device %u\n", device);
    return held == TRAVOX_ERR_IN_USE ? kExitFailed : kExitNoDevice;
  }
  const int rc = Operate(op, rest, device);
  if (rc != 0) {
    const char* name = TravoxResultName(rc);
    std::fprintf(stderr, "kivpro-cli: device %s: result %d (%s)\n", op.c_str(), rc, name ? name : "not a code of the library");
  }
  return rc == 0 ? 0 : 1;
}

const bool registered = Register({
    "device", "one firmware operation on a device",
    "usage: kivpro-cli [--sim SOCKET] device --family TRAVOX.ini [--index N] OPERATION [ARGS]\n\n"
    "Runs one operation of libtravox on device N (default 0) and prints what it\n"
    "returns. The device keeps its state between calls (running core, mounts,\n"
    "current directory). Operations:\n"
    "  isp CORE [CORE_ADDRESS]   make sure the ISP core runs (prints the boot method)\n"
    "  version                   the running core's version, MAJOR.MINOR\n"
    "  erase | format            total NAND erase; format images A, B and the customer area\n"
    "  alloc SIZE_A SIZE_B       allocate the reserved area (sizes in bytes)\n"
    "  header                    the reserved-area header and block size\n"
    "  fw-program FILE | fw-read FILE   staged firmware transfer\n"
    "  mount | unmount           drives A: and B:\n"
    "  mkdir PATH                create every missing directory of a device path\n"
    "  put PC_FILE PATH | get PATH PC_FILE | rm PATH | ls PATH   device files\n"
    "  img-get A|B FILE | img-put A|B FILE   whole images\n"
    "Device paths use backslashes: A:\\MUSIC\\song.wav. Exits with status 1 and the\n"
    "library's result code on stderr when the operation fails, 3 when there is no\n"
    "device at the index.\n",
    Run});

}  // namespace
}  // namespace kiv::cli
