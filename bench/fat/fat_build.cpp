// Builds a FAT image from a folder through the engine's command shell, the way the image
// builder does: format, mount, mkdir and import every entry, umount.
//   fat_build IMG SRC KIB SPC FAT [COPYMODE]
// FAT is 12, 16 or 32; COPYMODE 1 (first FAT only) or 3 (both, the default).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fat/fat_engine.h"
#include "fat/fat_shell.h"

namespace fs = std::filesystem;
using kiv::fat::FatShell;

namespace {

bool Walk(FatShell& shell, const fs::path& dir, const std::string& target) {
  std::vector<fs::directory_entry> entries{fs::directory_iterator(dir), fs::directory_iterator()};
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    std::string path = target + "/" + name;
    if (e.is_directory()) {
      if (shell.Run({"mkdir", path}) < 0) {
        std::fprintf(stderr, "mkdir failed: %s\n", path.c_str());
        return false;
      }
      if (!Walk(shell, e.path(), path)) return false;
    } else {
      int id = kiv::fat::streams::OpenFile(e.path().string(), false);
      if (id == 0 || shell.Run({"import", std::to_string(id), path}) < 0) {
        std::fprintf(stderr, "import failed: %s\n", e.path().c_str());
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: fat_build IMG SRC KIB SPC FAT [COPYMODE]\n");
    return 2;
  }
  std::string img = argv[1], src = argv[2];
  long long bytes = std::atoll(argv[3]) * 1024;
  std::string spc = argv[4], fat = argv[5];
  int mode = argc > 6 ? std::atoi(argv[6]) : 3;
  int fd = ::open(img.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, bytes) != 0) return 1;
  ::close(fd);
  int id = kiv::fat::streams::OpenFile(img, true);
  if (id == 0) return 1;
  kiv::fat::FatEngine engine;  // its texts are dropped: no message hook
  FatShell shell(engine);
  engine.FsInit();
  std::string dev = std::to_string(id);
  if (shell.Run({"format", dev, "FAT" + fat + ":" + spc}) < 0) return 1;
  int letter = shell.Run({"mount", dev, "6"});
  if (letter < 0) return 1;
  if (engine.FsSetCopyMode(letter, mode) < 0) return 1;
  bool ok = Walk(shell, src, std::string(1, static_cast<char>(letter)) + ":");
  if (!ok) std::fprintf(stderr, "stopped with engine code %d\n", engine.LastError());
  if (shell.Run({"umount", "6"}) < 0) ok = false;
  kiv::fat::streams::Close(id);
  std::fflush(stdout);
  return ok ? 0 : 1;
}
