#include "fat/fat_shell.h"

#include <cstdio>

#include "fat/sector_device.h"

namespace kiv::fat {
namespace {

constexpr ShellDescriptor kCommands[] = {
    {"MOUNT", &FatShell::Mount, 2, 3, "mount <device-name> [mount-point [fat-type]]"},
    {"UMOUNT", &FatShell::Umount, 2, 2, "umount <device-name>"},
    {"FORMAT", &FatShell::Format, 2, 4, "format <device-name>  FAT12/FAT16/FAT32"},
    {"MKDIR", &FatShell::Mkdir, 2, 2, "mkdir <dir-name>"},
    {"IMPORT", &FatShell::Import, 3, 3, "import <other-fs-file> <fs-file>"},
};

constexpr size_t kImportChunk = 16384;

// Whole-string decimal; -1 for anything else.
long Decimal(const std::string& s) {
  if (s.empty() || s.size() > 9) return -1;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Splits a trailing ":d" partition suffix off a device name.
std::string DeviceBase(const std::string& name, int* part) {
  *part = -1;
  size_t n = name.size();
  if (n >= 2 && name[n - 2] == ':' && name[n - 1] >= '0' && name[n - 1] <= '9') {
    *part = name[n - 1] - '0';
    return name.substr(0, n - 2);
  }
  return name;
}

// The d-th FAT partition of the device; false when there is none.
bool FatPartition(const std::string& base, int d, Partition* out, const MessageHook* messages) {
  std::vector<PartitionEntry> entries;
  if (ReadPartitionTable(ImageFileDevice(), base.c_str(), &entries, messages) != 1) return false;
  int k = 0;
  for (const auto& e : entries) {
    if (!e.is_fat) continue;
    if (k++ == d) {
      *out = Partition{e.start, e.start + e.size - 1};
      return true;
    }
  }
  return false;
}

}  // namespace

const ShellDescriptor* FatShell::Find(std::string_view name) {
  for (const auto& c : kCommands) {
    std::string_view upper(c.name);
    if (upper.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size(); ++i)
      if (name[i] != upper[i] + ('a' - 'A')) same = false;
    if (same) return &c;
  }
  return nullptr;
}

int FatShell::Run(const std::vector<std::string>& words) {
  if (words.empty() || words.size() > 4) return -1;
  ShellCommand cmd;
  cmd.name = words[0];
  cmd.argc = static_cast<int>(words.size());
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i].size() > ShellCommand::kMaxArgBytes) return -1;
    cmd.args[i - 1] = words[i];
  }
  cmd.desc = Find(cmd.name);
  return Execute(cmd);
}

int FatShell::Execute(const ShellCommand& cmd) {
  if (!cmd.desc || cmd.argc < cmd.desc->least || cmd.argc > cmd.desc->greatest) return -1;
  return (this->*cmd.desc->handler)(cmd);
}

int FatShell::Mount(const ShellCommand& cmd) {
  long number = cmd.argc >= 3 ? Decimal(cmd.args[1]) : -1;
  if (number < 1 || number > 9) return -1;
  int d;
  std::string base = DeviceBase(cmd.args[0], &d);
  Partition part;
  bool have_part = FatPartition(base, d < 0 ? 0 : d, &part, engine_.messages());
  int letter = engine_.FsMount(ImageFileDevice(), base.c_str(), have_part ? &part : nullptr);
  if (letter < 0) return -1;
  MountSlot* free_slot = nullptr;
  for (auto& m : mounts_) {
    if (m.used && m.number == number) {
      engine_.FsUnmount(letter);
      return -1;
    }
    if (!m.used && !free_slot) free_slot = &m;
  }
  if (!free_slot) {
    engine_.FsUnmount(letter);
    return -1;
  }
  *free_slot = MountSlot{true, static_cast<int>(number), letter, 0};
  engine_.Message("\nMount ID : " + std::to_string(number));
  return letter;
}

int FatShell::Umount(const ShellCommand& cmd) {
  long number = Decimal(cmd.args[0]);
  for (auto& m : mounts_) {
    if (m.used && m.number == number) {
      int rc = engine_.FsUnmount(m.letter);
      m = MountSlot{};
      return rc < 0 ? -1 : 0;
    }
  }
  return -1;
}

int FatShell::Format(const ShellCommand& cmd) {
  if (cmd.argc != 3) return -1;
  int d;
  std::string base = DeviceBase(cmd.args[0], &d);
  Partition part;
  if (d >= 0 && !FatPartition(base, d, &part, engine_.messages())) return -1;
  const std::string& type_arg = cmd.args[1];
  size_t colon = type_arg.find(':');
  std::string type_name = type_arg.substr(0, colon);
  int type;
  if (type_name == "FAT32") type = kFat32;
  else if (type_name == "FAT12") type = kFat12;
  else if (type_name == "FAT16" || type_name == "FAT") type = kFat16;
  else return -1;
  int spc = 0;
  if (colon != std::string::npos) {
    std::string value = type_arg.substr(colon + 1);
    size_t i = 0;
    long v = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9' && v < 100000) v = v * 10 + (value[i++] - '0');
    spc = i == value.size() ? static_cast<int>(v) : 0;
  }
  return engine_.FsFormat(ImageFileDevice(), base.c_str(), d >= 0 ? &part : nullptr, type, spc) < 0
             ? -1
             : 0;
}

int FatShell::Mkdir(const ShellCommand& cmd) {
  return engine_.FsMkdir(cmd.args[0].c_str()) < 0 ? -1 : 0;
}

int FatShell::Import(const ShellCommand& cmd) {
  long id = Decimal(cmd.args[0]);
  HostStream* src = id > 0 ? streams::Find(static_cast<int>(id)) : nullptr;
  if (!src) return -1;
  int64_t here = src->Tell();
  int64_t size = src->Size();
  src->Seek(here);
  FatFile file(engine_, engine_.FsCreate(cmd.args[1].c_str()));
  if (!file) {
    engine_.Message("\ncreate file fail!");
    streams::Close(static_cast<int>(id));
    return -1;
  }
  bool ok = size >= 0;
  if (ok) {
    static thread_local std::vector<uint8_t> buf(kImportChunk);
    int64_t left = size;
    while (true) {
      size_t n = static_cast<size_t>(std::min<int64_t>(left, kImportChunk));
      if (src->Read(buf.data(), n) != static_cast<int64_t>(n) ||
          (n > 0 && file.write(static_cast<uint32_t>(n), buf.data()) != static_cast<int>(n))) {
        ok = false;
        break;
      }
      left -= static_cast<int64_t>(n);
      if (n < kImportChunk) break;
    }
  }
  if (ok) {
    char line[64];
    std::snprintf(line, sizeof line, "\n\t A file was copied,size: %12d bytes", static_cast<int>(size));
    engine_.Message(line);
  }
  streams::Close(static_cast<int>(id));
  if (file.close() < 0) ok = false;
  return ok ? 0 : -1;
}

}  // namespace kiv::fat
