// Where the program folder is when no --program-dir names it. The first that holds
// Kiv_Setting.ini:
//
// 1. the folder of the executable: a KivPro run from its build tree or unpacked
//    beside its settings keeps the rule it always had;
// 2. the system-wide folder of a station: /etc/kivpro/<instance> when an instance
//    is named ($KIVPRO_INSTANCE; one per line or hub, as the station service
//    names it), else /etc/kivpro itself, for every user of the PC;
// 3. the per-user folder $XDG_CONFIG_HOME/kivpro (by default ~/.config/kivpro),
//    filled on first use from the sample device family installed with the program
//    (<prefix>/share/kivpro/program), so that writing the settings and DevInfo
//    back never needs root.
//
// The per-user folder is filled file by file, each copy written under a temporary
// name and renamed, Kiv_Setting.ini last, so an interrupted first use is finished
// by the next one. Its ".shipped" file keeps the SHA-256 of each file as it was
// copied: a later start replaces a copy the user never changed when the installed
// sample has changed (an upgrade's new ISP core reaches the folder), adds the files
// an upgrade brought, and leaves alone every file the user changed and
// Kiv_Setting.ini. A system-wide folder is never written: what it lacks of the
// files the settings name is read from the installed sample (SettingsReader).
//
// Thread rule: call from the front end's thread before devices are used; the
// environment is read, not changed.
#pragma once

#include <string>
#include <vector>

namespace kiv {

struct ProgramFolderChoice {
  std::string folder;
  bool perUser = false;    // the XDG folder was chosen
  bool system = false;     // the system-wide folder was chosen
  bool seeded = false;     // files were copied into it now
  std::vector<std::string> refreshed;  // untouched copies replaced or added from the installed sample now
  std::string problem;     // why the folder could not be made or filled, or why the
                           // named instance was passed over ("" when fine)
};

// The rule above, for an executable in exeFolder, with the environment's
// XDG_CONFIG_HOME, HOME and KIVPRO_INSTANCE given (empty when unset), and the
// system-wide folder systemFolder ("" skips that step).
ProgramFolderChoice ChooseProgramFolder(const std::string& exeFolder, const std::string& xdgConfigHome,
                                        const std::string& home, const std::string& systemFolder = {},
                                        const std::string& instance = {});

// The system-wide folder of this installation (<sysconfdir>/kivpro: /etc/kivpro).
std::string SystemProgramFolder();

// The installed sample family for an executable in exeFolder.
std::string InstalledSampleFolder(const std::string& exeFolder);

// The rule for this process; a problem is printed on stderr once.
std::string DefaultProgramFolder();

}  // namespace kiv
