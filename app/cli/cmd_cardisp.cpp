// kivpro-cli cardisp: writes a card-ISP burn file.
#include <cstdio>

#include "app/cardisp/burn_file.h"
#include "app/cli/cli.h"
#include "app/cli/settings_option.h"
#include "app/cli/terminal_log.h"
#include "common/pc_path.h"

namespace kiv::cli {
namespace {

int Run(Context&, std::vector<std::string>& args) {
  std::string modeText, out;
  SelectionList selection;
  if (!TakeOption(args, "--mode", modeText)) throw UsageError{"cardisp needs --mode 0..4"};
  if (!TakeOption(args, "--out", out)) throw UsageError{"cardisp needs --out FILE"};
  const unsigned long mode = ParseNumber("--mode", modeText);
  if (mode >= static_cast<unsigned long>(cardisp::kModeCount)) throw UsageError{"--mode takes 0 to 4"};
  for (std::string path; TakeOption(args, "--select", path);) {
    std::string abs = AbsolutePath(path);
    selection.push_back({abs, "", BaseName(abs)});  // in the order given
  }
  SettingsRecord record;
  SettingsReader reader;
  if (!LoadCommandSettings(args, record, reader)) return 2;
  if (!args.empty()) throw UsageError{"cardisp: unexpected argument '" + args[0] + "'"};

  out = AbsolutePath(out);
  switch (cardisp::CheckBurnFileName(out)) {
    case cardisp::NameCheck::ok: break;
    case cardisp::NameCheck::bad_name:
      std::fprintf(stderr, "%s\n", cardisp::kNameErrorMessage);
      return 2;
    case cardisp::NameCheck::missing_folder:
      std::fprintf(stderr, "%s\nkivpro-cli: the folder of %s does not exist\n", cardisp::kNameErrorMessage,
                   out.c_str());
      return 2;
    case cardisp::NameCheck::not_creatable:
      std::fprintf(stderr, "%s\nkivpro-cli: no file can be created in the folder of %s\n", cardisp::kNameErrorMessage,
                   out.c_str());
      return 2;
  }
  TerminalLog log;
  std::string message;
  bool ok = cardisp::CreateCardIsp(record, static_cast<int>(mode), out, selection, TerminalLog::Line, message);
  std::fprintf(ok ? stdout : stderr, "%s\n", message.c_str());
  return ok ? 0 : 1;
}

const bool registered = Register({
    "cardisp", "write a card-ISP burn file (.BRN)",
    "usage: kivpro-cli cardisp --mode 0..4 --out FILE [--select PCPATH ...]\n"
    "                          [--program-dir DIR] [--working-folder DIR]\n\n"
    "Writes a burn file from which a device programs itself off a memory card: the ISP core\n"
    "and firmware named by the settings, and resource files of the working folder.\n"
    "Modes: 0 Program All, 1 F/W + Partial RSV, 2 F/W Only, 3 RSV All, 4 Partial RSV.\n"
    "Modes 1 and 4 store the files given with --select (PC paths inside the working folder,\n"
    "in the order given); modes 0 and 3 store every file of the folders A and B.\n"
    "FILE must have a valid 8.3 name in a folder that exists, and must not be one of\n"
    "its own inputs. The log lines go to stdout and to DEFAULT.LOG in the\n"
    "current directory. Exit status 0 when the file was written.\n",
    Run});

}  // namespace
}  // namespace kiv::cli
