#include "sim/firmware.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <utility>

#include "common/le.h"
#include "common/pc_file.h"
#include "common/platform/memory.h"
#include "fat/fat_engine.h"
#include "fat/mounted_volume.h"
#include "fat/sector_device.h"

namespace kivsim {

using travox::Cmd;
namespace fat = kiv::fat;

// ---- configuration ----

bool SetConfigKey(UnitConfig& c, const std::string& key, long v, std::string* why) {
  if (!std::in_range<uint32_t>(v)) return *why = key + " takes a value of 0 or more", false;
  const auto u = static_cast<uint32_t>(v);
  if (key == "boot-method") {
    if (u > 3) return *why = "boot-method takes 0 to 3", false;
    c.bootMethod = u;
  } else if (key == "boot-answer") {
    if (u > 255) return *why = "boot-answer is one byte", false;
    c.bootMethod = u;
  } else if (key == "load-address") {
    c.loadAddress = u;
  } else if (key == "nand-mb") {
    if (u < 8 || u > 4096) return *why = "nand-mb takes 8 to 4096", false;
    c.nandMb = u;
  } else if (key == "block-mult") {
    if (u < 1 || u > 1024) return *why = "block-mult takes 1 to 1024", false;
    c.blockMult = u;
  } else if (key == "block-shift") {
    if (u < 9 || u > 20) return *why = "block-shift takes 9 to 20", false;
    c.blockShift = u;
  } else if (key == "fw-chunk") {
    c.fwChunk = u;
  } else if (key == "reset-delay") {
    c.resetDelayMs = u;
  } else {
    return *why = "unknown key " + key, false;
  }
  if ((static_cast<uint64_t>(c.blockMult) << c.blockShift) > (8u << 20))
    return *why = "a block is at most 8 MiB", false;
  return true;
}

const char* ConfigUsage() {
  return "device settings (serve options --KEY VALUE, or 'set DEVICE KEY VALUE'):\n"
         "  boot-method N       0 mask ROM, 1 or 2 download and run, 3 ISP core resident\n"
         "  boot-answer N       any byte answered to BootMethod, the undefined ones included\n"
         "  load-address A      load address answered with the boot method (0: none)\n"
         "  nand-mb N           NAND size in MB (erase and allocate use it)\n"
         "  block-mult M        block size multiplier\n"
         "  block-shift S       block size shift (block bytes = M << S)\n"
         "  fw-chunk N          firmware buffer offered to the staged transfer\n"
         "  reset-delay MS      time off the bus after a reset\n";
}

// ---- sample cores ----

namespace {
struct CrcTable {
  uint32_t v[256];
  constexpr CrcTable() : v() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
      v[i] = c;
    }
  }
};
constexpr CrcTable kCrcTable;
}  // namespace

uint32_t Crc32(const uint8_t* p, std::size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) crc = (crc >> 8) ^ kCrcTable.v[(crc ^ p[i]) & 0xFFu];
  return ~crc;
}

namespace {
constexpr char kCoreMagic[8] = {'K', 'V', 'I', 'S', 'P', 'C', 'O', 'R'};
constexpr uint32_t kCoreFamily = 8, kCoreHeaderLen = 10, kCoreBodyLen = 20, kCoreBodyCrc = 24, kCoreHeadCrc = 28;
}  // namespace

bool ValidCore(const uint8_t* b, uint32_t count, uint16_t familyId) {
  if (count < kCoreHeaderSize || std::memcmp(b, kCoreMagic, 8) != 0) return false;
  if (kiv::LoadLe16(b + kCoreFamily) != familyId || kiv::LoadLe16(b + kCoreHeaderLen) != kCoreHeaderSize) return false;
  if (Crc32(b, kCoreHeadCrc) != kiv::LoadLe32(b + kCoreHeadCrc)) return false;
  const uint32_t body = kiv::LoadLe32(b + kCoreBodyLen);
  if (body != count - kCoreHeaderSize) return false;
  return Crc32(b + kCoreHeaderSize, body) == kiv::LoadLe32(b + kCoreBodyCrc);
}

// ---- the unit ----

// Zero pages: they read as zero until written, and take memory only then; given back
// they are zero again.
Area::Area(std::size_t size) : size_(size) {
  if (size == 0) return;
  void* p = kiv::platform::MapZeroPages(size);
  if (p == nullptr) throw std::bad_alloc();
  bytes_ = static_cast<uint8_t*>(p);
}

Area::~Area() {
  if (bytes_) kiv::platform::UnmapZeroPages(bytes_, size_);
}

void Area::clear() {
  if (bytes_) kiv::platform::ZeroPagesAgain(bytes_, size_);
}

uint32_t Unit::blockBytes() const { return cfg.blockMult << cfg.blockShift; }

namespace {
constexpr char kUnitMagic[8] = {'K', 'V', 'S', 'I', 'M', 'N', 'D', '1'};

void PutU32(std::ostream& o, uint32_t v) {
  uint8_t b[4];
  kiv::StoreLe32(b, v);
  o.write(reinterpret_cast<const char*>(b), 4);
}
bool GetU32(std::istream& i, uint32_t* v) {
  uint8_t b[4];
  if (!i.read(reinterpret_cast<char*>(b), 4)) return false;
  *v = kiv::LoadLe32(b);
  return true;
}
template <typename Bytes>
void PutBlob(std::ostream& o, const Bytes* v) {
  PutU32(o, v ? static_cast<uint32_t>(v->size()) : 0xFFFFFFFFu);
  if (v) o.write(reinterpret_cast<const char*>(v->data()), static_cast<std::streamsize>(v->size()));
}

// An area with the bytes of a saved one; its pages of zeros are left untouched.
std::shared_ptr<Area> AreaOf(const std::vector<uint8_t>& bytes) {
  auto a = std::make_shared<Area>(bytes.size());
  constexpr std::size_t kPage = 4096;
  for (std::size_t off = 0; off < bytes.size(); off += kPage) {
    const std::size_t n = std::min(kPage, bytes.size() - off);
    const uint8_t* p = bytes.data() + off;
    if (std::any_of(p, p + n, [](uint8_t b) { return b != 0; })) std::memcpy(a->data() + off, p, n);
  }
  return a;
}
bool GetBlob(std::istream& i, std::vector<uint8_t>* v, bool* present) {
  uint32_t n;
  if (!GetU32(i, &n)) return false;
  *present = n != 0xFFFFFFFFu;
  if (!*present) return true;
  if (n > (1u << 30)) return false;
  v->resize(n);
  return static_cast<bool>(i.read(reinterpret_cast<char*>(v->data()), n));
}
}  // namespace

bool Unit::save(const std::string& file) const {
  std::ostringstream o(std::ios::binary);
  {
    o.write(kUnitMagic, 8);
    for (uint32_t v : {cfg.bootMethod, cfg.loadAddress, cfg.nandMb, cfg.blockMult, cfg.blockShift, cfg.fwChunk,
                       cfg.resetDelayMs, allocated ? 1u : 0u, geometryBlockBytes, uint32_t{aBlocks}, uint32_t{bBlocks},
                       option})
      PutU32(o, v);
    PutBlob(o, &fw);
    PutBlob(o, volA.get());
    PutBlob(o, volB.get());
    PutBlob(o, volC.get());
    PutBlob(o, &nor);
    if (!o) return false;
  }
  // The saved state replaces the old one whole, or not at all.
  kiv::ReplacementFile out(file);
  if (out.fd() < 0) return false;
  const std::string bytes = std::move(o).str();
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(out.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return out.commit();
}

bool Unit::load(const std::string& file) {
  std::ifstream i(file, std::ios::binary);
  char magic[8];
  if (!i.read(magic, 8) || std::memcmp(magic, kUnitMagic, 8) != 0) return false;
  uint32_t v[12];
  for (uint32_t& x : v)
    if (!GetU32(i, &x)) return false;
  UnitConfig c{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
  std::vector<uint8_t> f, a, b, cs, n;
  bool hasF, hasA, hasB, hasC, hasN;
  if (!GetBlob(i, &f, &hasF) || !GetBlob(i, &a, &hasA) || !GetBlob(i, &b, &hasB) || !GetBlob(i, &cs, &hasC) ||
      !GetBlob(i, &n, &hasN))
    return false;
  cfg = c;
  allocated = v[7] != 0;
  geometryBlockBytes = v[8];
  aBlocks = static_cast<uint16_t>(v[9]);
  bBlocks = static_cast<uint16_t>(v[10]);
  option = v[11];
  fw = std::move(f);
  volA = hasA ? AreaOf(a) : nullptr;
  volB = hasB ? AreaOf(b) : nullptr;
  volC = hasC ? AreaOf(cs) : nullptr;
  nor = std::move(n);
  dropMounts();
  return true;
}

// ---- the firmware ----

namespace {

// Device memory the firmware uses for its buffers.
constexpr uint32_t kFwBufferAddr = 0x00400000;
constexpr uint32_t kHeaderAddr = 0x00300000;
// NAND layout: the firmware area starts at a fixed block and spans 24 MiB.
constexpr uint32_t kFwStartBlock = 4;
constexpr uint64_t kFwAreaBytes = 24u << 20;
constexpr uint16_t kFixedBlocks = 5;
constexpr uint32_t kCustomerBytes = 1u << 20;
constexpr uint32_t kNorBytes = 2u << 20;
// RsvHeader layout.
constexpr uint32_t kRsvHeaderSize = 512;
constexpr uint32_t kRsvMagic = 8, kRsvCheck1 = 12, kRsvCheck2 = 14, kRsvFwStart = 16, kRsvFwBlocks = 20,
                   kRsvFwBytes = 24, kRsvOption = 28, kRsvCustomer = 32, kRsvSizeA = 36, kRsvSizeB = 38,
                   kRsvBlockBytes = 40;
// NAND information header.
constexpr uint32_t kNandInfoSize = 16;
// Listing packs.
constexpr uint32_t kPack = 512;
constexpr uint32_t kUploadBlock = 512, kUploadSizeOffset = 20;
constexpr uint32_t kWildBytes = 256;
constexpr const char* kBuildNames[2] = {"987464:tevdk<jbfg>g?", "198055:xyzdk<wtzr>r?"};
// A resident core (boot method 3) reports this version.
constexpr uint32_t kResidentMinor = 0, kResidentMajor = 1;

uint32_t Word(const uint8_t* data, uint32_t len, uint32_t i) {
  return 4 * i + 4 <= len ? kiv::LoadLe32(data + 4 * i) : 0;
}

std::string PathText(const uint8_t* data, uint32_t len) {
  std::string p(reinterpret_cast<const char*>(data), len);
  p.erase(std::find(p.begin(), p.end(), '\0'), p.end());
  return p;
}

// An area as a host stream of the FAT engine.
class AreaStream final : public fat::HostStream {
 public:
  explicit AreaStream(std::shared_ptr<Area> area) : area_(std::move(area)) {}
  int64_t Size() override { return static_cast<int64_t>(area_->size()); }
  int64_t ReadAt(uint64_t offset, void* buf, size_t len) override {
    if (offset >= area_->size()) return 0;
    const size_t n = std::min(len, static_cast<size_t>(area_->size() - offset));
    std::memcpy(buf, area_->data() + offset, n);
    return static_cast<int64_t>(n);
  }
  int64_t WriteAt(uint64_t offset, const void* buf, size_t len) override {
    if (offset >= area_->size()) return -1;
    const size_t n = std::min(len, static_cast<size_t>(area_->size() - offset));
    std::memcpy(area_->data() + offset, buf, n);
    return static_cast<int64_t>(n);
  }

 private:
  std::shared_ptr<Area> area_;
};

// A drive's volume for one request: the unit's mount of the drive's bytes, made on first
// use through a FAT engine of its own (no message hook: its texts stay out of the
// simulator's output); writes go to both FAT copies. When the request is done with it,
// everything written is back in the bytes, which others read directly (image upload, the
// state file), and the volume goes on as a fresh mount of them would.
class Session {
 public:
  Session(Unit& unit, int drive) : unit_(unit), drive_(drive) {
    const std::shared_ptr<Area> bytes = Bytes(unit, drive);
    Unit::Mount& m = unit.mounts[drive];
    if (m.volume && m.bytes == bytes) {
      vol_ = m.volume;
      return;
    }
    m = Unit::Mount{};
    vol_ = std::make_shared<fat::MountedVolume>(bytes ? std::make_unique<AreaStream>(bytes) : nullptr, fat::kCopyBoth);
    if (vol_->ok()) m = Unit::Mount{bytes, vol_};
  }
  ~Session() {
    // A failed write-back leaves the bytes as far as it came: the next request mounts them anew.
    if (vol_->ok() && !vol_->sync() && unit_.mounts[drive_].volume == vol_) unit_.mounts[drive_] = Unit::Mount{};
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  static std::shared_ptr<Area> Bytes(const Unit& u, int drive) {
    return drive == 0 ? u.volA : drive == 1 ? u.volB : u.volC;
  }

  bool ok() const { return vol_->ok(); }
  fat::FatEngine& eng() { return vol_->engine(); }
  int letter() const { return vol_->letter(); }
  std::string path(const std::string& rel) const { return vol_->path(rel); }

 private:
  Unit& unit_;
  int drive_;
  std::shared_ptr<fat::MountedVolume> vol_;
};

enum class Kind { none, file, dir };

Kind KindOf(Session& s, const std::string& rel) {
  if (rel.empty()) return Kind::dir;
  const std::string p = s.path(rel);
  if (const fat::FatFile dir(s.eng(), s.eng().FsOpen(p.c_str(), 1)); dir) return Kind::dir;
  const fat::FatFile any(s.eng(), s.eng().FsOpen(p.c_str(), 2));
  return any ? Kind::file : Kind::none;
}

// The length of an open file, as its directory entry gives it.
uint64_t FileBytes(Session& s, int handle) {
  uint32_t size = 0;
  return s.eng().FsSize(handle, &size) >= 0 ? size : 0;
}

bool FormatFat12(const std::shared_ptr<Area>& bytes) {
  if (!bytes || bytes->empty()) return true;  // an image of no size holds no volume
  bytes->clear();
  const uint32_t sectors = static_cast<uint32_t>(bytes->size() / fat::kSectorSize);
  int spc = 1;
  while (spc < 128 && sectors / static_cast<uint32_t>(spc) > 4000) spc *= 2;
  fat::FatEngine eng;
  eng.FsInit();
  const int id = fat::streams::Register(std::make_unique<AreaStream>(bytes));
  const int rc = eng.FsFormat(fat::ImageFileDevice(), std::to_string(id).c_str(), nullptr, fat::kFat12, spc);
  fat::streams::Close(id);
  return rc >= 0;
}

// Commands only a running ISP core answers.
bool IsCoreCommand(Cmd c) {
  static const Cmd kCore[] = {
      Cmd::ISPVersionInfoGet, Cmd::NandDetect, Cmd::NandTotalErase, Cmd::NandRsvAllocate, Cmd::NandRsvAFormat,
      Cmd::NandRsvBFormat, Cmd::NandLogicalFormat, Cmd::NandRsvaHeaderGet, Cmd::NandInfoHeaderGet,
      Cmd::NandBlockInfoGet, Cmd::NandRsvaHeaderSet, Cmd::NandFWProgram, Cmd::NandFWProgram_0, Cmd::NorByteProgram,
      Cmd::NandFWRead, Cmd::NandFWRead_0, Cmd::NorChipIDTest, Cmd::NorChipErase, Cmd::NandRsvAMount,
      Cmd::NandRsvBMount, Cmd::NandRsvAUnMount, Cmd::NandRsvBUnMount, Cmd::NandCstmMount, Cmd::NandCstmUnmount,
      Cmd::ResChangeDirectory, Cmd::GetStatusChangeDir, Cmd::ResCreateDirectory, Cmd::ResCreateAndWriteFile,
      Cmd::WriteFileBuffer2Dram, Cmd::ResCloseFile, Cmd::GetFreeVfsSpace, Cmd::DeleteResourceDirectory,
      Cmd::ResGetSpecifiedPath, Cmd::GetFileInfoBulkPackCount, Cmd::GetStatusExistFile, Cmd::ResTranferInfoToPC,
      Cmd::DskImgCrt, Cmd::DskImgDown, Cmd::DskImgUpload};
  return std::find(std::begin(kCore), std::end(kCore), c) != std::end(kCore);
}

class Firmware final : public CommandHandler {
 public:
  Firmware(std::shared_ptr<Unit> unit, uint16_t familyId) : unit_(std::move(unit)), familyId_(familyId) {
    std::lock_guard<std::mutex> lock(unit_->mu);
    maskRomBoot_ = unit_->maskRomOnce;
    unit_->maskRomOnce = false;
  }

  bool control(DeviceCore& core, int cmd, const Setup& s, uint8_t* data, uint32_t* actual, Io* io) override {
    std::lock_guard<std::mutex> lock(unit_->mu);
    settleDownload(core);
    if (bootMethod() == 3 && !running_) startResident();
    if (cmd < 0) return false;
    *actual = s.deviceToHost ? 0 : s.length;
    *io = Io::ok;
    const Cmd c = static_cast<Cmd>(cmd);
    switch (c) {
      case Cmd::BulkDnload:  // the link handles the window; the ROM notes what came
        lastDownAddr_ = Word(data, s.length, 0);
        lastDownCount_ = Word(data, s.length, 1);
        return false;
      case Cmd::BootMethod: return bootReply(s, data, actual, io);
      case Cmd::ISP_Dnload: return ispDownload(core, s, data, io);
      case Cmd::KIVDnloadRunISP: {
        const uint32_t load = Word(data, s.length, 0), count = Word(data, s.length, 1);
        if (count < kCoreHeaderSize || count > (16u << 20)) return fail(io);
        core.expectBulkOut(load, count);
        pendingRunAddr_ = load, pendingRunCount_ = count, pendingRun_ = true;
        return true;
      }
      case Cmd::SetSpecialData:
        special_ = s.length >= 1 && data[0] == 0xA5;
        return true;
      case Cmd::CpuReset:  // after the special data: off the bus, back in mask-ROM boot
        if (special_) {
          unit_->maskRomOnce = true;
          core.requestLeave();
        }
        return true;
      case Cmd::ResGetSpecifiedPath:
      case Cmd::GetStatusExistFile:
        // The link's own files (kivsim's "file" command) can be asked for whatever runs.
        if (c == Cmd::ResGetSpecifiedPath) selected_ = PathText(data, s.length);
        if (core.files().count(selected_) != 0) {
          const uint8_t r[1] = {1};
          return reply(data, s, actual, r, 1);
        }
        break;
      default: break;
    }
    if (!running_) return IsCoreCommand(c) ? fail(io) : false;  // the ROM does not know them
    switch (c) {
      case Cmd::ISPVersionInfoGet:
        return reply(data, s, actual, coreHeader_, 20);
      case Cmd::KIV_Start:
      case Cmd::KIV_Complete:
      case Cmd::NandDetect:
      case Cmd::StorageTypeSelect:
      case Cmd::NorTypeSelect:
      case Cmd::CustomMode:
      case Cmd::CustomMethod:
      case Cmd::CustomGpioId:
      case Cmd::CustomStatusSet: return true;
      case Cmd::NandTotalErase: return erase();
      case Cmd::NandRsvAllocate:
        return allocate(Word(data, s.length, 0), Word(data, s.length, 1), Word(data, s.length, 2), io);
      case Cmd::NandRsvAFormat: return format(0, io);
      case Cmd::NandRsvBFormat: return format(1, io);
      case Cmd::NandLogicalFormat: return format(2, io);
      case Cmd::NandRsvaHeaderGet: {
        std::vector<uint8_t> h = rsvHeader();
        core.ramWrite(kHeaderAddr, h.data(), static_cast<uint32_t>(h.size()));
        uint8_t r[12] = {};
        kiv::StoreLe32(r, static_cast<uint32_t>(h.size()));
        kiv::StoreLe32(r + 4, kHeaderAddr);
        return reply(data, s, actual, r, sizeof r);
      }
      case Cmd::NandInfoHeaderGet: {
        uint8_t r[12 + kNandInfoSize] = {};
        kiv::StoreLe32(r, kNandInfoSize);
        kiv::StoreLe32(r + 4, kHeaderAddr);
        kiv::StoreLe16(r + 12, static_cast<uint16_t>(unit_->cfg.nandMb));
        kiv::StoreLe32(r + 16, totalBlocks());
        kiv::StoreLe32(r + 20, unit_->blockBytes());
        return reply(data, s, actual, r, sizeof r);
      }
      case Cmd::NandBlockInfoGet: {
        uint8_t r[20] = {};
        kiv::StoreLe32(r + 12, unit_->cfg.blockMult);
        kiv::StoreLe32(r + 16, unit_->cfg.blockShift);
        return reply(data, s, actual, r, sizeof r);
      }
      case Cmd::NandRsvaHeaderSet:
        return headerSet(Word(data, s.length, 0), Word(data, s.length, 1), Word(data, s.length, 2), io);
      case Cmd::NandFWProgram: return stagedOut(core, s, data, io, false);
      case Cmd::NandFWProgram_0:
      case Cmd::NorByteProgram:
        if (c == Cmd::NorByteProgram && !s.deviceToHost) return stagedOut(core, s, data, io, true);
        return setUpReply(s, data, actual, io);
      case Cmd::NandFWRead: return stagedIn(core, s, data, io);
      case Cmd::NandFWRead_0: {
        if (!unit_->allocated && unit_->fw.empty()) return fail(io);
        uint8_t r[12];
        kiv::StoreLe32(r, static_cast<uint32_t>(unit_->fw.size()));
        kiv::StoreLe32(r + 4, kFwBufferAddr);
        kiv::StoreLe32(r + 8, unit_->cfg.fwChunk);
        return reply(data, s, actual, r, sizeof r);
      }
      case Cmd::NorChipIDTest: {
        const uint8_t id[4] = {0xBF, 0x25, 0x41, 0x00};
        return reply(data, s, actual, id, sizeof id);
      }
      case Cmd::NorChipErase:
        unit_->nor.assign(kNorBytes, 0xFF);
        return true;
      case Cmd::NandRsvAMount: return mount(0, true, io);
      case Cmd::NandRsvBMount: return mount(1, true, io);
      case Cmd::NandRsvAUnMount: return mount(0, false, io);
      case Cmd::NandRsvBUnMount: return mount(1, false, io);
      case Cmd::NandCstmMount: return mount(2, true, io);
      case Cmd::NandCstmUnmount: return mount(2, false, io);
      case Cmd::ResChangeDirectory: return changeDir(PathText(data, s.length));
      case Cmd::GetStatusChangeDir: {
        const uint8_t r[1] = {static_cast<uint8_t>(changeOk_ ? 1 : 0)};
        return reply(data, s, actual, r, 1);
      }
      case Cmd::ResCreateDirectory: return makeDir(PathText(data, s.length), io);
      case Cmd::ResCreateAndWriteFile: return createFile(PathText(data, s.length), io);
      case Cmd::WriteFileBuffer2Dram: {
        // A write beyond what the drive can hold is refused: the device is full.
        const uint32_t n = Word(data, s.length, 0);
        if (!fileOpen_ || n > fileRoom_ - fileData_.size()) return fail(io);
        pendingWrite_ = n;
        return true;
      }
      case Cmd::ResCloseFile: return closeFile(io);
      case Cmd::GetFreeVfsSpace: {
        uint8_t r[4] = {};
        kiv::StoreLe32(r, freeSpace());
        return reply(data, s, actual, r, 4);
      }
      case Cmd::DeleteResourceDirectory: return remove(PathText(data, s.length), io);
      case Cmd::ResGetSpecifiedPath: return true;  // selected above
      case Cmd::GetFileInfoBulkPackCount: {
        listing_ = listing(selected_);
        uint8_t r[2];
        kiv::StoreLe16(r, static_cast<uint16_t>(listing_.size() / kPack));
        return reply(data, s, actual, r, 2);
      }
      case Cmd::GetStatusExistFile: {
        const uint8_t r[1] = {static_cast<uint8_t>(exists(selected_) ? 1 : 0)};
        return reply(data, s, actual, r, 1);
      }
      case Cmd::ResTranferInfoToPC:
        core.clearBulkIn();
        core.queueBulkIn(listing_.data(), listing_.size());
        return true;
      case Cmd::ResUploadToPC: return upload(core, PathText(data, s.length), io);
      case Cmd::DskImgCrt: return imageCreate(PathText(data, s.length), io);
      case Cmd::DskImgDown: {
        if (imgWrite_ < 0) return fail(io);
        const uint32_t n = Word(data, s.length, 0);
        if (imgStage_.size() - imgOffset_ < n) return fail(io);
        pendingImg_ = n;
        if (n == 0) commitImageIfDone();
        return true;
      }
      case Cmd::DskImgUpload: {
        const int i = buildIndex(PathText(data, s.length));
        auto v = i < 0 ? nullptr : (i == 0 ? unit_->volA : unit_->volB);
        if (!v) return fail(io);
        core.clearBulkIn();
        core.queueBulkIn(v->data(), v->size());
        return true;
      }
      default: return false;
    }
  }

  bool unannouncedOut(DeviceCore& core, const uint8_t* buf, uint32_t len) override {
    std::lock_guard<std::mutex> lock(unit_->mu);
    settleDownload(core);
    if (wildLeft_ > 0) {
      wildLeft_ -= std::min(wildLeft_, len);
      return true;
    }
    if (pendingWrite_ > 0) {
      const uint32_t n = std::min(pendingWrite_, len);
      fileData_.insert(fileData_.end(), buf, buf + n);
      pendingWrite_ -= n;
      return true;
    }
    if (pendingImg_ > 0) {
      const uint32_t n = std::min(pendingImg_, len);
      std::memcpy(imgStage_.data() + imgOffset_, buf, n);
      imgOffset_ += n;
      pendingImg_ -= n;
      if (pendingImg_ == 0) commitImageIfDone();
      return true;
    }
    return false;
  }

 private:
  static bool fail(Io* io) {
    *io = Io::failed;
    return true;
  }
  static bool reply(uint8_t* data, const Setup& s, uint32_t* actual, const uint8_t* src, uint32_t n) {
    if (!s.deviceToHost) return true;
    std::memset(data, 0, s.length);
    std::memcpy(data, src, std::min<uint32_t>(n, s.length));
    *actual = s.length;
    return true;
  }

  // A download-and-run core that has fully arrived starts when it is valid.
  void settleDownload(DeviceCore& core) {
    if (!pendingRun_ || core.bulkOutLeft() != 0) return;
    pendingRun_ = false;
    std::vector<uint8_t> b(pendingRunCount_);
    core.ramRead(pendingRunAddr_, b.data(), pendingRunCount_);
    startCore(b.data(), pendingRunCount_);
  }
  void startCore(const uint8_t* b, uint32_t count) {
    if (!ValidCore(b, count, familyId_)) return;
    std::memcpy(coreHeader_, b, kCoreHeaderSize);
    running_ = true;
  }

  // The boot method in effect: mask ROM right after a special-data reset, else the setting.
  uint32_t bootMethod() const { return maskRomBoot_ ? 0 : unit_->cfg.bootMethod; }

  void startResident() {
    uint8_t h[kCoreHeaderSize] = {};
    std::memcpy(h, kCoreMagic, 8);
    kiv::StoreLe32(h + 12, kResidentMinor);
    kiv::StoreLe32(h + 16, kResidentMajor);
    std::memcpy(coreHeader_, h, sizeof h);
    running_ = true;
  }

  bool bootReply(const Setup& s, uint8_t* data, uint32_t* actual, Io* io) {
    if (!s.deviceToHost) return fail(io);
    uint8_t r[5];
    r[0] = static_cast<uint8_t>(bootMethod());
    kiv::StoreLe32(r + 1, unit_->cfg.loadAddress);
    return reply(data, s, actual, r, sizeof r);
  }

  bool ispDownload(DeviceCore& core, const Setup& s, uint8_t* data, Io* io) {
    const uint32_t addr = Word(data, s.length, 0);
    if (addr != lastDownAddr_ || lastDownCount_ == 0 || lastDownCount_ > (16u << 20)) return fail(io);
    std::vector<uint8_t> b(lastDownCount_);
    core.ramRead(addr, b.data(), lastDownCount_);
    if (!ValidCore(b.data(), lastDownCount_, familyId_)) return fail(io);
    startCore(b.data(), lastDownCount_);
    wildLeft_ = kWildBytes;
    return true;
  }

  // ---- NAND ----

  uint32_t totalBlocks() const {
    return static_cast<uint32_t>((static_cast<uint64_t>(unit_->cfg.nandMb) << 20) / unit_->blockBytes());
  }
  uint32_t fwAreaBlocks() const {
    return static_cast<uint32_t>((kFwAreaBytes + unit_->blockBytes() - 1) / unit_->blockBytes());
  }
  uint32_t customerBlocks() const { return (kCustomerBytes + unit_->blockBytes() - 1) / unit_->blockBytes(); }

  bool erase() {
    Unit& u = *unit_;
    u.allocated = false;
    u.aBlocks = u.bBlocks = 0;
    u.fw.clear();
    u.volA = u.volB = u.volC = nullptr;
    u.dropMounts();
    mounted_[0] = mounted_[1] = mounted_[2] = false;
    fileOpen_ = false;
    return true;
  }

  bool layout(uint32_t aBlocks, uint32_t bBlocks, uint32_t option, Io* io) {
    Unit& u = *unit_;
    if (aBlocks < kFixedBlocks || bBlocks < kFixedBlocks || aBlocks > 32767 || bBlocks > 32767) return fail(io);
    const uint64_t need = kFwStartBlock + fwAreaBlocks() + uint64_t{aBlocks} + bBlocks + customerBlocks();
    if (need > totalBlocks()) return fail(io);
    u.allocated = true;
    u.geometryBlockBytes = u.blockBytes();
    u.aBlocks = static_cast<uint16_t>(aBlocks);
    u.bBlocks = static_cast<uint16_t>(bBlocks);
    u.option = option;
    auto volume = [&](uint64_t blocks) {
      return std::make_shared<Area>(static_cast<std::size_t>(blocks * u.blockBytes()));
    };
    u.volA = volume(aBlocks - kFixedBlocks);
    u.volB = volume(bBlocks - kFixedBlocks);
    u.volC = volume(customerBlocks());
    u.dropMounts();
    // Fresh volumes are formatted at once: the areas hold a file system at every moment.
    if (!FormatFat12(u.volA) || !FormatFat12(u.volB) || !FormatFat12(u.volC)) return fail(io);
    mounted_[0] = mounted_[1] = mounted_[2] = false;
    return true;
  }

  bool format(int drive, Io* io) {
    if (!unit_->allocated) return fail(io);
    unit_->mounts[drive] = Unit::Mount{};
    return FormatFat12(volumeOf(drive)) ? true : fail(io);
  }

  bool allocate(uint32_t sizeA, uint32_t sizeB, uint32_t option, Io* io) {
    const uint64_t bb = unit_->blockBytes();
    return layout(static_cast<uint32_t>((sizeA + bb - 1) / bb + kFixedBlocks),
                  static_cast<uint32_t>((sizeB + bb - 1) / bb + kFixedBlocks), option, io);
  }

  bool headerSet(uint32_t aBlocks, uint32_t bBlocks, uint32_t option, Io* io) {
    Unit& u = *unit_;
    if (u.allocated && aBlocks == u.aBlocks && bBlocks == u.bBlocks) {
      u.option = option;
      return true;
    }
    return layout(aBlocks, bBlocks, option, io);
  }

  std::vector<uint8_t> rsvHeader() const {
    const Unit& u = *unit_;
    std::vector<uint8_t> h(kRsvHeaderSize, 0xFF);  // erased flash
    if (!u.allocated) return h;
    std::fill(h.begin(), h.end(), 0);
    std::memcpy(h.data(), "NAND RSV", 8);
    kiv::StoreLe16(h.data() + kRsvMagic, 0xBEEF);
    const uint32_t bb = u.geometryBlockBytes;
    kiv::StoreLe32(h.data() + kRsvFwStart, kFwStartBlock);
    kiv::StoreLe32(h.data() + kRsvFwBlocks, static_cast<uint32_t>((u.fw.size() + bb - 1) / bb));
    kiv::StoreLe32(h.data() + kRsvFwBytes, static_cast<uint32_t>(u.fw.size()));
    kiv::StoreLe32(h.data() + kRsvOption, u.option);
    kiv::StoreLe16(h.data() + kRsvCustomer, static_cast<uint16_t>(u.volC ? u.volC->size() / bb : 0));
    kiv::StoreLe16(h.data() + kRsvSizeA, u.aBlocks);
    kiv::StoreLe16(h.data() + kRsvSizeB, u.bBlocks);
    kiv::StoreLe32(h.data() + kRsvBlockBytes, bb);
    uint16_t sum = 0;
    for (uint32_t i = kRsvFwStart; i < kRsvHeaderSize; ++i) sum = static_cast<uint16_t>(sum + h[i]);
    const uint16_t check1 = static_cast<uint16_t>(sum ^ 0x5AA5);
    kiv::StoreLe16(h.data() + kRsvCheck1, check1);
    kiv::StoreLe16(h.data() + kRsvCheck2, static_cast<uint16_t>(0u - check1));
    return h;
  }

  // Staged transfers. Programming: phase 0 opens with the size, phase 1 moves a chunk
  // from the buffer, phase 2 commits.
  bool stagedOut(DeviceCore& core, const Setup& s, uint8_t* data, Io* io, bool nor) {
    const uint32_t phase = Word(data, s.length, 0);
    if (phase == 0) {
      const uint32_t size = Word(data, s.length, 1);
      if (size > (nor ? kNorBytes : kFwAreaBytes)) return fail(io);
      if (!nor && !unit_->allocated) return fail(io);
      stage_.assign(size, 0);
      staging_ = nor ? 2 : 1;
      return true;
    }
    if (staging_ != (nor ? 2 : 1)) return fail(io);
    if (phase == 1) {
      const uint32_t t = Word(data, s.length, 1), addr = Word(data, s.length, 2), off = Word(data, s.length, 3);
      if (addr != kFwBufferAddr || t > unit_->cfg.fwChunk || off > stage_.size()) return fail(io);
      const uint32_t n = std::min<uint32_t>(t, static_cast<uint32_t>(stage_.size()) - off);
      core.ramRead(addr, stage_.data() + off, n);
      return true;
    }
    if (phase == 2) {
      (nor ? unit_->nor : unit_->fw) = std::move(stage_);
      stage_.clear();
      staging_ = 0;
      return true;
    }
    return fail(io);
  }

  bool setUpReply(const Setup& s, uint8_t* data, uint32_t* actual, Io* io) {
    if (!s.deviceToHost || staging_ == 0) return fail(io);
    uint8_t r[8];
    kiv::StoreLe32(r, kFwBufferAddr);
    kiv::StoreLe32(r + 4, unit_->cfg.fwChunk);
    return reply(data, s, actual, r, sizeof r);
  }

  // Read-back: phase 1 puts a chunk of the firmware into the buffer.
  bool stagedIn(DeviceCore& core, const Setup& s, uint8_t* data, Io* io) {
    const uint32_t phase = Word(data, s.length, 0);
    if (phase == 1) {
      const uint32_t n = Word(data, s.length, 1), addr = Word(data, s.length, 2), off = Word(data, s.length, 3);
      if (addr != kFwBufferAddr || n > unit_->cfg.fwChunk || off > unit_->fw.size() ||
          n > unit_->fw.size() - off)
        return fail(io);
      return core.ramWrite(addr, unit_->fw.data() + off, n) ? true : fail(io);
    }
    return phase <= 2 ? true : fail(io);
  }

  // ---- file system ----

  std::shared_ptr<Area> volumeOf(int i) const { return Session::Bytes(*unit_, i); }

  bool mount(int i, bool on, Io* io) {
    if (on) {
      auto v = volumeOf(i);
      if (!v) return fail(io);  // nothing allocated
      Session sn(*unit_, i);
      if (!v->empty() && !sn.ok()) return fail(io);  // an area of no size mounts empty-handed
    }
    mounted_[i] = on;
    if (!on && cwdDrive_ == i) cwdDrive_ = -1;
    return true;
  }

  // A device path resolved against the current directory: drive index and the
  // components joined by '\'. False for a path that is not on a mounted drive or
  // climbs above its root.
  bool resolve(const std::string& path, int* drive, std::string* rel) const {
    std::string rest = path;
    int d = cwdDrive_;
    std::vector<std::string> parts;
    if (rest.size() >= 2 && rest[1] == ':') {
      const char l = static_cast<char>(rest[0] & ~0x20);
      d = l == 'A' ? 0 : l == 'B' ? 1 : l == 'C' ? 2 : -1;
      rest = rest.substr(2);
    } else if (d >= 0 && !(rest.size() > 0 && (rest[0] == '\\' || rest[0] == '/'))) {
      for (std::size_t i = 0, j; i < cwd_.size(); i = j + 1) {
        j = cwd_.find('\\', i);
        if (j == std::string::npos) j = cwd_.size();
        if (j > i) parts.push_back(cwd_.substr(i, j - i));
      }
    }
    if (d < 0 || !mounted_[d]) return false;
    for (std::size_t i = 0, j; i <= rest.size(); i = j + 1) {
      j = rest.find_first_of("\\/", i);
      if (j == std::string::npos) j = rest.size();
      const std::string c = rest.substr(i, j - i);
      if (c.empty() || c == ".") continue;
      if (c == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
        continue;
      }
      parts.push_back(c);
    }
    std::string r;
    for (auto& p : parts) r += (r.empty() ? "" : "\\") + p;
    *drive = d;
    *rel = r;
    return true;
  }

  static std::string Parent(const std::string& rel) {
    const std::size_t k = rel.rfind('\\');
    return k == std::string::npos ? std::string() : rel.substr(0, k);
  }

  bool changeDir(const std::string& path) {
    int d;
    std::string rel;
    changeOk_ = false;
    if (!resolve(path, &d, &rel)) return true;
    Session sn(*unit_, d);
    if (sn.ok() && KindOf(sn, rel) == Kind::dir) {
      cwdDrive_ = d, cwd_ = rel, changeOk_ = true;
    }
    return true;
  }

  bool makeDir(const std::string& path, Io* io) {
    int d;
    std::string rel;
    if (!resolve(path, &d, &rel) || rel.empty()) return fail(io);
    Session sn(*unit_, d);
    if (!sn.ok() || KindOf(sn, Parent(rel)) != Kind::dir) return fail(io);
    const Kind k = KindOf(sn, rel);
    if (k == Kind::dir) return true;
    if (k == Kind::file || sn.eng().FsMkdir(sn.path(rel).c_str()) < 0) return fail(io);
    return true;
  }

  bool createFile(const std::string& path, Io* io) {
    int d;
    std::string rel;
    if (!resolve(path, &d, &rel) || rel.empty()) return fail(io);
    Session sn(*unit_, d);
    if (!sn.ok() || KindOf(sn, Parent(rel)) != Kind::dir || KindOf(sn, rel) == Kind::dir) return fail(io);
    fileOpen_ = true, fileDrive_ = d, filePath_ = rel;
    fileData_.clear();
    pendingWrite_ = 0;
    // What the file may hold: the drive's free space and the space of the file it replaces.
    fileRoom_ = freeBytes(d);
    if (KindOf(sn, rel) == Kind::file) {
      const fat::FatFile old(sn.eng(), sn.eng().FsOpen(sn.path(rel).c_str(), 0));
      if (old) fileRoom_ += FileBytes(sn, old.handle());
    }
    return true;
  }

  bool closeFile(Io* io) {
    if (!fileOpen_) return fail(io);
    fileOpen_ = false;
    pendingWrite_ = 0;
    Session sn(*unit_, fileDrive_);
    if (!sn.ok()) return fail(io);
    fat::FatEngine& e = sn.eng();
    const std::string p = sn.path(filePath_);
    if (KindOf(sn, filePath_) == Kind::file && e.FsDelete(p.c_str()) < 0) return fail(io);
    fat::FatFile file(e, e.FsCreate(p.c_str()));
    if (!file) return fail(io);
    const int w = fileData_.empty() ? 0 : file.write(static_cast<uint32_t>(fileData_.size()), fileData_.data());
    const bool ok = file.close() >= 0 && w == static_cast<int>(fileData_.size());
    fileData_.clear();
    if (!ok) {
      e.FsDelete(p.c_str());  // no half-written file stays behind
      return fail(io);
    }
    return true;
  }

  uint32_t freeSpace() const { return freeBytes(cwdDrive_ >= 0 ? cwdDrive_ : 0); }

  uint32_t freeBytes(int d) const {
    if (!mounted_[d]) return 0;
    Session sn(*unit_, d);
    fat::VolumeInfo vi;
    if (!sn.ok() || sn.eng().FsVolumeInfo(sn.letter(), &vi) < 0) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{vi.free_clusters} * vi.cluster_bytes, 0xFFFFFFFFu));
  }

  bool remove(const std::string& path, Io* io) {
    int d;
    std::string rel;
    if (!resolve(path, &d, &rel) || rel.empty()) return fail(io);
    if (d == cwdDrive_ && (cwd_ == rel || cwd_.starts_with(rel + "\\"))) cwd_ = Parent(rel);
    // Children first; each removal in a volume session of its own.
    std::vector<std::string> order;
    {
      Session sn(*unit_, d);
      if (!sn.ok()) return fail(io);
      const Kind k = KindOf(sn, rel);
      if (k == Kind::none) return fail(io);
      std::function<void(const std::string&)> walk = [&](const std::string& dir) {
        std::vector<fat::DirEntryInfo> entries;
        if (sn.eng().FsList(sn.path(dir).c_str(), &entries) < 0) return;
        for (auto& e : entries) {
          if (e.name == "." || e.name == "..") continue;
          const std::string child = dir + "\\" + e.name;
          if (e.is_dir) walk(child);
          order.push_back(child);
        }
      };
      if (k == Kind::dir) walk(rel);
      order.push_back(rel);
    }
    for (const std::string& p : order) {
      Session sn(*unit_, d);
      if (!sn.ok() || sn.eng().FsDelete(sn.path(p).c_str()) < 0) return fail(io);
    }
    return true;
  }

  bool exists(const std::string& path) const {
    int d;
    std::string rel;
    if (!resolve(path, &d, &rel)) return false;
    Session sn(*unit_, d);
    return sn.ok() && KindOf(sn, rel) != Kind::none;
  }

  // Listing packs: each starts with "***", entries never straddle two packs, and
  // the rest of a pack is "*" fill.
  std::vector<uint8_t> listing(const std::string& path) const {
    std::vector<uint8_t> out;
    int d;
    std::string rel;
    if (!resolve(path, &d, &rel)) return out;
    Session sn(*unit_, d);
    std::vector<fat::DirEntryInfo> entries;
    if (!sn.ok() || KindOf(sn, rel) != Kind::dir || sn.eng().FsList(sn.path(rel).c_str(), &entries) < 0) return out;
    std::vector<uint8_t> pack;
    auto flush = [&] {
      pack.resize(kPack, '*');
      out.insert(out.end(), pack.begin(), pack.end());
      pack.clear();
    };
    for (const auto& e : entries) {
      std::vector<uint8_t> rec(e.name.begin(), e.name.end());
      rec.push_back(0);
      rec.push_back(e.is_dir ? 0 : 1);
      uint8_t tail[12] = {};
      kiv::StoreLe32(tail, e.size);
      tail[4] = e.attr;
      rec.insert(rec.end(), tail, tail + 12);
      if (rec.size() + 3 > kPack) continue;  // a name too long for any pack
      if (pack.size() + rec.size() > kPack) flush();
      if (pack.empty()) pack.assign(3, '*');
      pack.insert(pack.end(), rec.begin(), rec.end());
    }
    if (!pack.empty()) flush();
    return out;
  }

  bool upload(DeviceCore& core, const std::string& path, Io* io) {
    int d;
    std::string rel;
    if (!resolve(path, &d, &rel)) return false;  // not a drive path: the link's own files
    std::vector<uint8_t> content;
    Session sn(*unit_, d);
    if (sn.ok() && KindOf(sn, rel) == Kind::dir) return fail(io);  // a folder is not sent as a file
    if (sn.ok() && KindOf(sn, rel) == Kind::file) {
      fat::FatFile file(sn.eng(), sn.eng().FsOpen(sn.path(rel).c_str(), 0));
      uint8_t buf[8192];
      for (int n; file && (n = file.read(sizeof buf, buf)) > 0;) content.insert(content.end(), buf, buf + n);
    }
    std::vector<uint8_t> out(kUploadBlock, 0);
    kiv::StoreLe32(out.data() + kUploadSizeOffset, static_cast<uint32_t>(content.size()));
    out.insert(out.end(), content.begin(), content.end());
    out.resize((out.size() + kUploadBlock - 1) / kUploadBlock * kUploadBlock, 0);
    core.clearBulkIn();
    core.queueBulkIn(out.data(), out.size());
    return true;
  }

  // ---- whole images ----

  static int buildIndex(const std::string& name) {
    for (int i = 0; i < 2; ++i)
      if (name == kBuildNames[i]) return i;
    return -1;
  }

  bool imageCreate(const std::string& name, Io* io) {
    const int i = buildIndex(name);
    auto v = i < 0 ? nullptr : (i == 0 ? unit_->volA : unit_->volB);
    if (!v) return fail(io);
    imgWrite_ = i;
    imgStage_.assign(v->size(), 0);
    imgOffset_ = 0;
    pendingImg_ = 0;
    return true;
  }

  // The image replaces the volume only once it has arrived whole.
  void commitImageIfDone() {
    if (imgWrite_ < 0 || imgOffset_ != imgStage_.size()) return;
    auto v = imgWrite_ == 0 ? unit_->volA : unit_->volB;
    if (v && v->size() == imgStage_.size()) {
      unit_->mounts[imgWrite_] = Unit::Mount{};
      std::copy(imgStage_.begin(), imgStage_.end(), v->begin());
    }
    imgWrite_ = -1;
    imgStage_.clear();
  }

  std::shared_ptr<Unit> unit_;
  uint16_t familyId_;
  bool maskRomBoot_ = false;
  bool running_ = false;
  uint8_t coreHeader_[kCoreHeaderSize] = {};
  uint32_t lastDownAddr_ = 0, lastDownCount_ = 0;
  bool pendingRun_ = false;
  uint32_t pendingRunAddr_ = 0, pendingRunCount_ = 0;
  uint32_t wildLeft_ = 0;
  bool special_ = false;
  int staging_ = 0;  // 1 NAND firmware, 2 NOR
  std::vector<uint8_t> stage_;
  bool mounted_[3] = {false, false, false};
  int cwdDrive_ = -1;
  std::string cwd_;
  bool changeOk_ = false;
  bool fileOpen_ = false;
  int fileDrive_ = 0;
  std::string filePath_;
  std::vector<uint8_t> fileData_;
  uint64_t fileRoom_ = 0;  // bytes the open file may hold
  uint32_t pendingWrite_ = 0;
  std::string selected_;
  std::vector<uint8_t> listing_;
  int imgWrite_ = -1;
  std::vector<uint8_t> imgStage_;
  std::size_t imgOffset_ = 0;
  uint32_t pendingImg_ = 0;
};

}  // namespace

std::unique_ptr<CommandHandler> MakeFirmware(std::shared_ptr<Unit> unit, uint16_t familyId) {
  return std::make_unique<Firmware>(std::move(unit), familyId);
}

}  // namespace kivsim
