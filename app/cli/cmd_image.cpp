// kivpro-cli image: sizes and builds the disk images A and B of the working folder.
#include <cstdio>

#include "app/cli/cli.h"
#include "app/cli/settings_option.h"
#include "app/image/image_sizing.h"

namespace kiv::cli {
namespace {

void PrintSizing(const char* name, uint32_t bytes, const image::ImageSizing& s) {
  if (bytes == 0) {
    std::printf("%s: no source folder\n", name);
    return;
  }
  std::printf("%s: class %d, %u sectors per cluster (%u bytes)\n", name, s.classIndex,
              image::BuildClusterSectors(bytes / 1024, s), image::BuildClusterSectors(bytes / 1024, s) * 512);
}

int Estimate(std::vector<std::string>& args) {
  SettingsRecord record;
  SettingsReader reader;
  if (!LoadCommandSettings(args, record, reader)) return 2;
  if (!args.empty()) throw UsageError{"image estimate: unexpected argument '" + args[0] + "'"};
  image::SizingState state;
  uint32_t a = 0, b = 0;
  image::EstimateImageSizes(record, state, a, b);
  std::printf("A=%u B=%u\n", a, b);
  PrintSizing("A", a, state.a);
  PrintSizing("B", b, state.b);
  return 0;
}

int Run(Context&, std::vector<std::string>& args) {
  if (args.empty()) throw UsageError{"image needs a subcommand: estimate or build"};
  std::string sub = args[0];
  args.erase(args.begin());
  if (sub == "estimate") return Estimate(args);
  throw UsageError{"image: unknown subcommand '" + sub + "'"};
}

const bool registered = Register({
    "image", "size or build the disk images A and B",
    "usage: kivpro-cli image estimate [--program-dir DIR] [--working-folder DIR]\n\n"
    "estimate  prints the proposed sizes in bytes of images A and B as 'A=<bytes> B=<bytes>',\n"
    "          then the size class and cluster size chosen for each. A missing source folder\n"
    "          (A or B in the working folder, either case) proposes 0.\n",
    Run});

}  // namespace
}  // namespace kiv::cli
