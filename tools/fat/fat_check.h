// Tests' access to tools/fat/fatimg.sh: the verdict of the outside tools on a FAT image
// (fsck.fat, strict mtools, the tree copied out against its source), and peer images built
// by mkfs.fat and mcopy. Needs KIV_SOURCE_DIR (set for every test by kiv_add_test) and
// kiv_testing (its Shell runs the tool, also for the Windows build's tests under Wine).
#pragma once

#include <string>
#include <vector>

#include "testing/kivsim.h"

namespace kivtest {

inline const std::string kFatImgTool = std::string(KIV_SOURCE_DIR) + "/tools/fat/fatimg.sh";

// The tool run with `args`, each quoted for the shell; its output (stdout and stderr) and
// exit status.
struct FatToolResult {
  int status = -1;
  std::string output;
};

inline FatToolResult RunFatTool(const std::vector<std::string>& args) {
  std::string cmd = "'" + kFatImgTool + "'";
  for (const std::string& a : args) {
    std::string q;
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += " '" + q + "'";
  }
  FatToolResult r;
  r.output = kiv::testing::Shell(cmd, &r.status);
  return r;
}

struct FatCheckOptions {
  bool allowStaleFat2 = false;  // a second FAT left as formatted (first-FAT-only copy mode)
  bool strictLabel = false;     // refuse the all-zero volume label field too
};

// "OK" when the outside tools accept `img` and its tree equals the folder `src`; otherwise
// what they found.
inline std::string FatCheck(const std::string& img, const std::string& src, FatCheckOptions o = {}) {
  std::vector<std::string> args{"check", img, src};
  if (o.allowStaleFat2) args.emplace_back("--allow-stale-fat2");
  if (o.strictLabel) args.emplace_back("--strict-label");
  FatToolResult r = RunFatTool(args);
  if (r.status == 0 && r.output == "OK\n") return "OK";
  return r.output.empty() ? "checker exit " + std::to_string(r.status) : r.output;
}

// The folder `src` in a fresh image of `kib` KiB made by mkfs.fat and filled by mcopy -s.
inline int FatPeerImage(const std::string& img, const std::string& src, unsigned kib, unsigned spc,
                        unsigned fat = 12) {
  return RunFatTool({"build", img, src, std::to_string(kib), std::to_string(spc), std::to_string(fat)}).status;
}

}  // namespace kivtest
