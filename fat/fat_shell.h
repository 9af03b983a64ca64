// The command shell over the FAT engine: five text commands and the mount list.
//
// Thread rule: like its engine, a shell is used by one thread at a time.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "fat/fat_engine.h"

namespace kiv::fat {

class FatShell;
struct ShellCommand;

struct ShellDescriptor {
  const char* name;  // upper case
  int (FatShell::*handler)(const ShellCommand&);
  int least;     // argument counts, the command name included
  int greatest;
  const char* usage;
};

struct ShellCommand {
  static constexpr size_t kMaxArgBytes = 2048;
  std::string name;  // lower case, as typed
  int argc = 0;      // the name included
  std::array<std::string, 3> args;
  const ShellDescriptor* desc = nullptr;
};

class FatShell {
 public:
  static constexpr int kMountSlots = 30;

  // A shell over `engine`, for as long as the engine lives; its texts go to the engine's
  // message hook.
  explicit FatShell(FatEngine& engine) : engine_(engine) {}

  // Runs a command given as words, e.g. {"format", "7", "FAT12:8"}. Returns -1 on any
  // failure; "mount" returns the volume letter, the others 0.
  int Run(const std::vector<std::string>& words);
  int Execute(const ShellCommand& cmd);
  static const ShellDescriptor* Find(std::string_view name);

  FatEngine& engine() { return engine_; }

  int Mount(const ShellCommand& cmd);
  int Umount(const ShellCommand& cmd);
  int Format(const ShellCommand& cmd);
  int Mkdir(const ShellCommand& cmd);
  int Import(const ShellCommand& cmd);

 private:
  struct MountSlot {
    bool used = false;
    int number = 0;
    int letter = 0;
    int kind = 0;  // 0: image-file device
  };

  FatEngine& engine_;
  std::array<MountSlot, kMountSlots> mounts_{};
};

}  // namespace kiv::fat
