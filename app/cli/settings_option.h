// Loads the settings for a command from --program-dir DIR (default: the
// executable's folder), with --working-folder DIR overriding the working folder.
#pragma once

#include <string>
#include <vector>

#include "app/settings/settings.h"

namespace kiv::cli {

// Takes the two options from args and reads the settings. Prints the problem and
// returns false when the settings file is missing or cannot be read.
bool LoadCommandSettings(std::vector<std::string>& args, SettingsRecord& record, SettingsReader& reader);

// An absolute, normalised form of a PC path.
std::string AbsolutePath(const std::string& path);

}  // namespace kiv::cli
