// Engines share nothing: two threads, each with an engine and a shell of its own, build images
// at the same time, each on letter A, each image whole.
#include <string>
#include <thread>
#include <vector>

#include "fat/fat_shell.h"
#include "fat/tests/fat_test_util.h"

namespace kiv::fat::testing {
namespace {

// Each builder b has its own image of 4096 sectors, its own host source tree and its own slot in
// said, letters and failures. No element is written by both threads; tmp and images are only read
// inside the threads.
TEST(FatInstances, TwoThreadsBuildImagesAtOnce) {
  TempDir tmp;
  constexpr int kBuilders = 2, kFiles = 40;
  std::vector<std::string> said(kBuilders);
  std::vector<int> letters(kBuilders, 0), failures(kBuilders, 0);
  std::vector<std::unique_ptr<ImageFile>> images;
  for (int b = 0; b < kBuilders; ++b) {
    images.push_back(std::make_unique<ImageFile>(tmp / ("img" + std::to_string(b)), 4096));
    // The files are spread over four folders by f % 4, and their sizes grow by 37 bytes from 1000
    // (file 5 is 1185 bytes). The salt b * 100 + f gives the two trees different contents.
    for (int f = 0; f < kFiles; ++f)
      WriteHostFile(tmp / ("src" + std::to_string(b) + "/Folder " + std::to_string(f % 4) + "/file number " +
                           std::to_string(f) + ".bin"),
                    Bytes(1000 + 37 * f, static_cast<uint32_t>(b * 100 + f)));
  }
  auto build = [&](int b) {
    FatEngine engine;
    engine.FsInit();
    // The hook writes only said[b], so the checks at the end can tell whether one engine's
    // messages reached the other builder's text.
    engine.SetMessageHook([&said, b](std::string_view text) { said[b].append(text); });
    FatShell shell(engine);
    const std::string dev = images[b]->dev(), src = tmp / ("src" + std::to_string(b));
    if (shell.Run({"format", dev, "FAT12:4"}) < 0) ++failures[b];
    // Both threads mount with number 6 and expect letter A. That only holds when each engine keeps
    // its own mount list. On success the shell returns the drive letter.
    letters[b] = shell.Run({"mount", dev, "6"});
    if (letters[b] < 0 || engine.FsSetCopyMode(letters[b], kCopyBoth) < 0) ++failures[b];
    for (int d = 0; d < 4; ++d)
      if (shell.Run({"mkdir", "A:/Folder " + std::to_string(d)}) < 0) ++failures[b];
    for (int f = 0; f < kFiles; ++f) {
      const std::string rel = "Folder " + std::to_string(f % 4) + "/file number " + std::to_string(f) + ".bin";
      // An id of 0 means the host file did not open. It counts as a failure, and the short-circuit
      // skips the import.
      const int id = streams::OpenFile(src + "/" + rel, false);
      if (id == 0 || shell.Run({"import", std::to_string(id), "A:/" + rel}) < 0) ++failures[b];
    }
    if (shell.Run({"umount", "6"}) < 0) ++failures[b];
  };
  std::vector<std::thread> threads;
  for (int b = 0; b < kBuilders; ++b) threads.emplace_back(build, b);
  for (auto& t : threads) t.join();
  for (int b = 0; b < kBuilders; ++b) {
    EXPECT_EQ(failures[b], 0) << b;
    EXPECT_EQ(letters[b], 'A') << b;
    // Each engine told its own lines only: its device, its mount, its files.
    EXPECT_EQ(said[b].find("devid = " + images[1 - b]->dev() + "\n"), std::string::npos) << said[b];
    EXPECT_NE(said[b].find("devid = " + images[b]->dev() + "\n"), std::string::npos) << said[b];
    // Both images are checked against their own source trees after the threads have joined.
    EXPECT_EQ(OracleCheck(images[b]->path(), tmp / ("src" + std::to_string(b))), "OK") << b;
  }
}

}  // namespace
}  // namespace kiv::fat::testing
