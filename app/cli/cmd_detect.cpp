// kivpro-cli detect: a detection period. Devices plugged in during it get the next
// free device number; the numbers are kept in "DevInfo" in the program folder.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/cli/cli.h"
#include "app/cli/terminal_log.h"
#include "app/devices/device_manager.h"
#include "app/devices/port_filter.h"
#include "app/log/log_sink.h"
#include "app/settings/result_codes.h"
#include "app/settings/program_folder.h"
#include "app/settings/settings.h"
#include "common/platform/console.h"
#include "travox.h"

namespace kiv::cli {
namespace {

volatile sig_atomic_t g_interrupted = 0;


// Detection needs no bar; the manager still wants one.
class NoBar final : public ProgressBar {
 public:
  void setPosition(uint32_t) override {}
};

int Run(Context& ctx, std::vector<std::string>& args) {
  std::string dir;
  std::string seconds;
  if (!TakeOption(args, "--program-dir", dir)) dir = DefaultProgramFolder();
  bool timed = TakeOption(args, "--seconds", seconds);
  PortFilter filter(TakeOptions(args, "--port"));
  unsigned long limit = timed ? ParseNumber("--seconds", seconds) : 0;
  if (!args.empty()) throw UsageError{"detect: unexpected argument '" + args[0] + "'"};

  // The family's table as the settings find it (the program folder's, else the shared one).
  SettingsRecord record;
  SettingsReader reader;
  reader.setPaths(&record, dir);
  const std::string family = reader.travoxPath();
  if (std::filesystem::exists(family)) Load_IniFile(family.c_str());
  if (!ctx.sim.empty() && Sys_SetTransport(("sim:" + ctx.sim).c_str()) != 0) {
    std::fprintf(stderr, "kivpro-cli: cannot use simulator socket '%s'\n", ctx.sim.c_str());
    return 2;
  }

  LoopDispatcher dispatcher;
  TerminalLog log;
  NoBar bar;
  DeviceManager::Options options;
  options.dispatcher = &dispatcher;
  options.progressBar = &bar;
  options.programFolder = StateFolder(dir);
  std::unique_ptr<DeviceManager> manager;
  int32_t rc = DeviceManager::Create(options, &manager);
  if (rc != KIV_SUCCESS) {
    std::fprintf(stderr, "kivpro-cli: device manager: %s(%d)\n", ResultName(rc), rc);
    return 2;
  }

  const std::string devInfo = manager->devInfoPath();
  const PcFileStatus loaded = manager->devInfoStatus();
  if (loaded != PcFileStatus::ok && loaded != PcFileStatus::missing) {
    std::fprintf(stderr, "kivpro-cli: %s %s; device numbers are kept for this run only\n", devInfo.c_str(),
                 PcFileStatusText(loaded));
  }

  platform::CountInterrupts(&g_interrupted);

  manager->setPortFilter(&filter);
  manager->beginDetection();
  std::fprintf(stderr, "detecting devices%s; Ctrl-C ends\n",
               timed ? (" for " + std::to_string(limit) + " s").c_str() : "");
  auto deadline = timed ? std::chrono::steady_clock::now() + std::chrono::seconds(limit)
                        : std::chrono::steady_clock::time_point::max();
  dispatcher.runUntil([] { return g_interrupted != 0; }, deadline);
  dispatcher.processPending();
  manager->endDetection();
  for (const std::string& pattern : filter.unused()) {
    std::fprintf(stderr, "kivpro-cli: --port '%s' matched no device during detection\n", pattern.c_str());
  }

  PcFileStatus why = PcFileStatus::ok;
  bool saved = manager->saveDevices(&why);
  std::size_t count = manager->devices().size();
  manager.reset();
  if (!saved) {
    std::fprintf(stderr, "kivpro-cli: cannot write %s (it %s)\n", devInfo.c_str(), PcFileStatusText(why));
    return 1;
  }
  std::fprintf(stderr, "%zu device number%s saved in %s\n", count, count == 1 ? "" : "s", devInfo.c_str());
  return 0;
}

const bool registered = Register({
    "detect", "number devices as they are plugged in (a detection period)",
    "usage: kivpro-cli [--sim SOCKET] detect [--seconds N] [--port PATTERN ...] [--program-dir DIR]\n\n"
    "Begins a detection period: all learnt device numbers are forgotten, and every\n"
    "device plugged in from now on gets the next free number (0, 1, 2, ...); a\n"
    "device plugged in again keeps its number. Prints one log line per event:\n"
    "  [Dev NO.n]: Detected !          a device arrived and has number n\n"
    "  [Dev NO.n]: Removed !           a device left (Undefined when it has no number)\n"
    "The lines also go to DEFAULT.LOG in the current directory (started empty).\n"
    "Ends after N seconds, or at Ctrl-C without --seconds, and saves the numbers in\n"
    "DevInfo in the program folder (DIR; see kivpro-cli settings --help), which later\n"
    "runs use to name devices in their log lines. With --port, only devices whose\n"
    "name or port text matches a shell glob PATTERN are numbered and shown; a\n"
    "pattern that matched no device is said so at the end. Reads TRAVOX.ini from\n"
    "the program folder when it is there. A DevInfo that cannot be read or written\n"
    "(a folder, a FIFO, no permission) is reported; the numbers then last for this\n"
    "run only, and the exit status is 1.\n",
    Run});

}  // namespace
}  // namespace kiv::cli
