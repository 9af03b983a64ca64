// kivpro-cli image: sizes and builds the disk images A and B of the working folder.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/cli/cli.h"
#include "app/cli/settings_option.h"
#include "app/cli/terminal_log.h"
#include "app/image/image_builder.h"
#include "app/image/image_sizing.h"
#include "common/clock.h"

namespace kiv::cli {
namespace {

void PrintSizing(const char* name, uint32_t bytes, const image::ImageSizing& s) {
  if (bytes == 0) {
    std::printf("%s: no source folder\n", name);
    return;
  }
  const uint32_t spc = image::BuildClusterSectors(bytes / 1024, s);
  std::printf("%s: class %d, %u sectors per cluster (%u bytes)\n", name, s.classIndex, spc, spc * 512);
}

// The settings of a subcommand and the estimate of both images from them.
struct Estimated {
  SettingsRecord record;
  SettingsReader reader;
  image::SizingState state;  // each image's size class
  uint32_t aBytes = 0, bBytes = 0;
};

// Loads the settings (args must hold nothing else) and estimates both images;
// false when the settings could not be loaded.
bool LoadAndEstimate(std::vector<std::string>& args, const std::string& command, Estimated& e) {
  if (!LoadCommandSettings(args, e.record, e.reader)) return false;
  if (!args.empty()) throw UsageError{command + ": unexpected argument '" + args[0] + "'"};
  image::EstimateImageSizes(e.record, e.state, e.aBytes, e.bBytes);
  return true;
}

int Estimate(std::vector<std::string>& args) {
  const bool asJson = TakeFlag(args, "--json");
  Estimated e;
  if (!LoadAndEstimate(args, "image estimate", e)) return 2;
  if (asJson) {
    auto one = [](uint32_t bytes, const image::ImageSizing& s) {
      if (bytes == 0) return nlohmann::json(nullptr);  // no source folder
      const uint32_t spc = image::BuildClusterSectors(bytes / 1024, s);
      return nlohmann::json{{"bytes", bytes}, {"class", s.classIndex}, {"cluster_sectors", spc}, {"cluster_bytes", spc * 512}};
    };
    std::printf("%s\n", nlohmann::json{{"A", one(e.aBytes, e.state.a)}, {"B", one(e.bBytes, e.state.b)}}.dump().c_str());
    return 0;
  }
  std::printf("A=%u B=%u\n", e.aBytes, e.bBytes);
  PrintSizing("A", e.aBytes, e.state.a);
  PrintSizing("B", e.bBytes, e.state.b);
  return 0;
}

int Build(std::vector<std::string>& args) {
  std::string which = "both", aText, bText;
  TakeOption(args, "--which", which);
  const bool haveA = TakeOption(args, "--a-kb", aText), haveB = TakeOption(args, "--b-kb", bText);
  int mask = which == "a" ? 1 : which == "b" ? 2 : which == "both" ? 3 : 0;
  if (mask == 0) throw UsageError{"--which takes a, b or both"};
  uint32_t aKB = haveA ? static_cast<uint32_t>(ParseNumber("--a-kb", aText)) : 0;
  uint32_t bKB = haveB ? static_cast<uint32_t>(ParseNumber("--b-kb", bText)) : 0;
  // The estimate gives the sizes not given and each image's size class.
  Estimated e;
  if (!LoadAndEstimate(args, "image build", e)) return 2;
  if (!haveA) aKB = e.aBytes / 1024;
  if (!haveB) bKB = e.bBytes / 1024;

  TerminalLog log;
  image::BuildHooks hooks;
  hooks.log = TerminalLog::Line;
  hooks.engineText = TerminalLog::Line;
  hooks.message = [](const std::string& text) { std::fprintf(stderr, "%s", text.c_str()); };
  uint64_t lastShown = NowMs();
  hooks.progress = [&](uint64_t files, uint64_t filesTotal, uint64_t bytes, uint64_t bytesTotal) {
    const uint64_t now = NowMs();
    if (now - lastShown < 1000 && files != filesTotal) return;  // about once a second
    lastShown = now;
    std::fprintf(stderr, "  %llu of %llu files, %llu of %llu KB\n", static_cast<unsigned long long>(files),
                 static_cast<unsigned long long>(filesTotal), static_cast<unsigned long long>(bytes / 1024),
                 static_cast<unsigned long long>(bytesTotal / 1024));
  };
  if (mask & 1) std::printf("Image A: %u KB\n", aKB);
  if (mask & 2) std::printf("Image B: %u KB\n", bKB);
  return image::CreateImages(e.record, e.state, mask, aKB, bKB, hooks) ? 0 : 1;
}

int Run(Context&, std::vector<std::string>& args) {
  if (args.empty()) throw UsageError{"image needs a subcommand: estimate or build"};
  std::string sub = args[0];
  args.erase(args.begin());
  if (sub == "estimate") return Estimate(args);
  if (sub == "build") return Build(args);
  throw UsageError{"image: unknown subcommand '" + sub + "'"};
}

const bool registered = Register({
    "image", "size or build the disk images A and B",
    "usage: kivpro-cli image estimate [--json] [--program-dir DIR] [--working-folder DIR]\n"
    "       kivpro-cli image build [--which a|b|both] [--a-kb N] [--b-kb N]\n"
    "                              [--program-dir DIR] [--working-folder DIR]\n\n"
    "estimate  prints the proposed sizes in bytes of images A and B as 'A=<bytes> B=<bytes>',\n"
    "          then the size class and cluster size chosen for each. A missing source folder\n"
    "          (A or B in the working folder, either case) proposes 0. With --json: one\n"
    "          object, {\"A\": {bytes, class, cluster_sectors, cluster_bytes}, \"B\": ...},\n"
    "          null for an image without a source folder.\n"
    "build     builds AIMG and/or BIMG in the working folder from its folders A and B as FAT12\n"
    "          volumes (sizes in KB default to the estimate) and logs one line per image, on\n"
    "          stdout and in DEFAULT.LOG of the current directory; progress goes to stderr.\n"
    "          Exit status 0 only when every requested image was built.\n",
    Run});

}  // namespace
}  // namespace kiv::cli
