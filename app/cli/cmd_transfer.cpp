// kivpro-cli transfer: one command of the transfer job on one device.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/cli/cli.h"
#include "app/cli/job_session.h"
#include "app/cli/settings_option.h"
#include "app/front/dialog_rules.h"
#include "app/job/transfer_job.h"
#include "app/job/tree_fillers.h"
#include "app/settings/result_codes.h"
#include "common/platform/console.h"

namespace kiv::cli {
namespace {

namespace fs = std::filesystem;

// One run of the transfer job; the device's result code, or a start failure.
// target: the device path or PC path the command works on ("" for none).
int32_t RunCommand(JobSession& session, TransferJob& job, uint32_t index, uint32_t command,
                   const std::string& target = {}) {
  TransferRequest request = job.request();
  request.command = command;
  request.target = target;
  job.setRequest(std::move(request));
  const int32_t rc = session.runOnIndex(job, index);
  if (rc != KIV_SUCCESS) return rc;
  auto results = session.results();
  return results.count(index) ? results[index] : KIV_ERR_FAILED;
}

int Run(Context& ctx, std::vector<std::string>& args) {
  std::string indexText = "0", overwriteText, one, aKb, bKb;
  TakeOption(args, "--index", indexText);
  const uint32_t index = static_cast<uint32_t>(ParseNumber("--index", indexText));
  const bool overwriteGiven = TakeOption(args, "--overwrite", overwriteText);
  std::vector<std::string> selected;
  while (TakeOption(args, "--select", one)) selected.push_back(AbsolutePath(one));
  const bool aGiven = TakeOption(args, "--a-kb", aKb);
  const bool bGiven = TakeOption(args, "--b-kb", bKb);
  // Sizes in KB whose bytes fit the settings' 32-bit sizes; checked before any unit is touched.
  const uint32_t a = aGiven ? static_cast<uint32_t>(ParseNumber("--a-kb", aKb, front::kMaxRsvKB)) : 0;
  const uint32_t b = bGiven ? static_cast<uint32_t>(ParseNumber("--b-kb", bKb, front::kMaxRsvKB)) : 0;

  Overwrite overwrite = platform::IsTerminal(0) ? Overwrite::ask : Overwrite::no;
  if (overwriteGiven) {
    if (overwriteText == "ask") {
      if (!platform::IsTerminal(0)) {
        std::fprintf(stderr, "kivpro-cli: --overwrite ask needs a terminal to ask on; use yes or no\n");
        return 2;
      }
      overwrite = Overwrite::ask;
    } else if (overwriteText == "yes") {
      overwrite = Overwrite::yes;
    } else if (overwriteText == "no") {
      overwrite = Overwrite::no;
    } else {
      throw UsageError{"transfer: --overwrite takes ask, yes or no"};
    }
  }

  JobSession session;
  if (!session.open(ctx, args)) return 2;
  session.setOverwrite(overwrite);
  if (args.empty()) throw UsageError{"transfer: a command is needed (see kivpro-cli transfer --help)"};
  const std::string command = args[0];
  args.erase(args.begin());
  auto operand = [&](const char* what) {
    if (args.empty()) throw UsageError{"transfer " + command + ": " + what + " is needed"};
    std::string v = args[0];
    args.erase(args.begin());
    return v;
  };

  SettingsRecord& s = session.settings();
  ListingRsvTree rsvTree(s.workingPath);
  FileSystemWorkTree workTree(s.workingPath);
  TransferJob job(session.page(), &s);
  job.setTreeFillers(&workTree, &rsvTree);
  TransferRequest selection;
  for (const std::string& pc : selected) {
    // As `program --select`: only files of the working folder's A or B can be burnt.
    const std::string device = WorkingDevicePath(s.workingPath, pc);
    std::error_code ec;
    if (device.empty() || !fs::is_regular_file(pc, ec)) {
      std::fprintf(stderr, "kivpro-cli: %s is not a file of the working folder's A or B\n", pc.c_str());
      return 2;
    }
    selection.selection.push_back({pc, device, fs::path(pc).filename().string()});
  }
  const bool anySelected = !selection.selection.empty();
  job.setRequest(std::move(selection));

  int32_t rc = KIV_SUCCESS;
  auto refreshed = [&]() {
    rc = RunCommand(session, job, index, kCmdRefreshTree);
    return rc == KIV_SUCCESS;
  };
  auto itemOf = [&](const std::string& devicePath, uint32_t* handle) {
    if (!rsvTree.find(devicePath, handle)) {
      std::fprintf(stderr, "kivpro-cli: %s is not on the device\n", devicePath.c_str());
      return false;
    }
    return true;
  };

  if (command == "get" || command == "delete") {
    const std::string path = operand("DEVPATH");
    uint32_t handle = 0;
    if (!refreshed()) return 1;
    if (!itemOf(path, &handle)) return 1;
    RsvItem item;
    rsvTree.item(handle, &item);
    uint32_t cmd = kCmdDelete;
    if (command == "get") cmd = item.kind == RsvItemKind::file ? kCmdGetFile : kCmdGetFolder;
    rc = RunCommand(session, job, index, cmd, path);
  } else if (command == "fw-upload") {
    rc = RunCommand(session, job, index, kCmdFwUpload);
  } else if (command == "burn" || command == "burn-selected") {
    const std::string pc = AbsolutePath(operand(command == "burn" ? "PCPATH" : "FOLDER"));
    std::error_code ec;
    if (!fs::exists(pc, ec) || WorkingDevicePath(s.workingPath, pc).empty()) {
      std::fprintf(stderr, "kivpro-cli: %s is not in the working folder's A or B\n", pc.c_str());
      return 2;
    }
    uint32_t cmd = command == "burn-selected" ? kCmdBurnSelected : fs::is_directory(pc, ec) ? kCmdBurnFolder : kCmdBurnFile;
    if (cmd == kCmdBurnSelected && !anySelected) throw UsageError{"transfer burn-selected: --select is needed"};
    rc = RunCommand(session, job, index, cmd, pc);
  } else if (command == "fw-only") {
    rc = RunCommand(session, job, index, kCmdFwOnly);
  } else if (command == "tree") {
    rc = RunCommand(session, job, index, kCmdRefreshTree);
    if (rc == KIV_SUCCESS) {
      for (const auto& n : rsvTree.nodes()) {
        std::printf("%s\t%s\t%u\n", n.folder ? "dir" : "file", n.devicePath.c_str(), n.size);
      }
    }
  } else if (command == "rsv-info" || command == "realloc") {
    if (command == "realloc" && (!aGiven || !bGiven)) throw UsageError{"transfer realloc: --a-kb and --b-kb are needed"};
    rc = RunCommand(session, job, index, kCmdRsvInfo);
    if (rc != KIV_SUCCESS) return 1;
    const RsvLayout l = job.layout();
    if (command == "rsv-info") {
      std::printf("ASize: %u KB\nBSize: %u KB\nFwStart: %u KB\nFwSize: %u KB\nRsv Size: %u KB\nNand Size: %u KB\n", l.aKb,
                  l.bKb, l.fwStartKb, l.fwSizeKb, l.aKb + l.bKb + l.fwSizeKb, l.nandKb);
    } else {
      switch (front::CheckRsvInfo({l.aKb, l.bKb, l.fwStartKb, l.fwSizeKb, l.nandKb}, a, b)) {
        case front::RsvInfoVerdict::kUnchanged:
          std::printf("The sizes are unchanged; nothing to do.\n");
          return 0;
        case front::RsvInfoVerdict::kIllegal:
          std::fprintf(stderr, "%s\n", front::kRsvIllegal);
          return 2;
        case front::RsvInfoVerdict::kTooLarge:
          std::fprintf(stderr, "%s\n", front::kRsvTooLarge);
          return 2;
        case front::RsvInfoVerdict::kReallocate:
          break;
      }
      s.aSize = a * 1024u;
      s.bSize = b * 1024u;
      rc = RunCommand(session, job, index, kCmdRealloc);
    }
  } else if (command == "get-image") {
    const std::string which = operand("a, b or all");
    if (which != "a" && which != "b" && which != "all") throw UsageError{"transfer get-image takes a, b or all"};
    rc = RunCommand(session, job, index, kCmdGetImages, which == "a" ? "A:" : which == "b" ? "B:" : "");
  } else if (command == "block-size") {
    rc = RunCommand(session, job, index, kCmdBlockSize);
    if (rc == KIV_SUCCESS) std::printf("%d\n", job.blockSize());
  } else {
    throw UsageError{"transfer: unknown command '" + command + "'"};
  }
  if (!args.empty()) throw UsageError{"transfer: unexpected argument '" + args[0] + "'"};
  if (rc == MB_ERR_NO_DEV_DETECTED) return kExitNoDevice;
  return rc == KIV_SUCCESS ? 0 : 1;
}

const bool registered = Register({
    "transfer", "one transfer command on one device (the transfer job)",
    "usage: kivpro-cli [--sim SOCKET] transfer [--index N] [--overwrite ask|yes|no] [-q|-v]\n"
    "                  [--program-dir DIR] [--working-folder DIR] COMMAND ...\n\n"
    "Runs one command of the transfer job on the device with index N (default 0).\n"
    "Device paths are written with backslashes: A:\\MUSIC\\tone440.wav.\n"
    "  get DEVPATH          fetch a file, a folder or a drive (A:) into the working folder\n"
    "  fw-upload            read the firmware into the working folder (DefaultFwName)\n"
    "  delete DEVPATH       delete a file or a folder on the device\n"
    "  burn PCPATH          write a file or a folder of the working folder's A or B\n"
    "  burn-selected FOLDER --select PCPATH ...\n"
    "                       write the selected files that lie under FOLDER\n"
    "  fw-only              program the firmware only\n"
    "  tree                 print the reserved-area tree of A: and B:\n"
    "  rsv-info             print the reserved-area layout in KB\n"
    "  realloc --a-kb N --b-kb N\n"
    "                       new image sizes (A + B + firmware at most half the NAND),\n"
    "                       then Program All\n"
    "  get-image a|b|all    fetch the disk images AIMG / BIMG into the working folder\n"
    "  block-size           print the NAND block size in bytes\n"
    "--overwrite: how to answer 'cover the existing file?': ask on the terminal (the\n"
    "default on a terminal; refused without one), yes, or no (the default otherwise).\n"
    "-q prints the result lines only (one per unit, and the summary); the log still\n"
    "goes to DEFAULT.LOG. -v prints every transfer with the devices as it ends, one\n"
    "JSON line each, in the form of kivsim's trace.\n"
    "The log goes to the terminal and DEFAULT.LOG. Exit status 0 on success, 1 when\n"
    "the command failed, 2 for bad usage or an input refused before the device is\n"
    "touched, 3 when no device is attached.\n",
    Run});

}  // namespace
}  // namespace kiv::cli
