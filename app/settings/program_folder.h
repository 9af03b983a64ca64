// Where the program folder is when no --program-dir names it.
//
// A KivPro run from its build tree or unpacked beside its settings keeps the rule
// it always had: the folder of the executable, when that folder holds
// Kiv_Setting.ini. An installed KivPro (/usr/bin holds no settings, and is not
// writable by the operator) uses a per-user folder instead,
// $XDG_CONFIG_HOME/kivpro (by default ~/.config/kivpro), filled on first use
// from the sample device family installed with the program
// (<prefix>/share/kivpro/program), so that writing the settings and DevInfo back
// never needs root. Files already in the per-user folder are never replaced; each
// copied file is written under a temporary name and renamed, and Kiv_Setting.ini
// comes last, so an interrupted first use is finished by the next one.
//
// Thread rule: call from the front end's thread before devices are used; the
// environment is read, not changed.
#pragma once

#include <string>

namespace kiv {

struct ProgramFolderChoice {
  std::string folder;
  bool perUser = false;    // the XDG folder was chosen
  bool seeded = false;     // files were copied into it now
  std::string problem;     // why the per-user folder could not be made or filled ("" when fine)
};

// The rule above, for an executable in exeFolder, with the environment's
// XDG_CONFIG_HOME and HOME given (empty when unset).
ProgramFolderChoice ChooseProgramFolder(const std::string& exeFolder, const std::string& xdgConfigHome,
                                        const std::string& home);

// The installed sample family for an executable in exeFolder.
std::string InstalledSampleFolder(const std::string& exeFolder);

// The rule for this process; a problem is printed on stderr once.
std::string DefaultProgramFolder();

}  // namespace kiv
