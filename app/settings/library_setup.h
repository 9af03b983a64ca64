// The hand-over of the settings to the library when a session opens: the
// reserved area's swap-block count (KivRSVDependSet), then the family's
// vendor-command table TRAVOX.ini (Load_IniFile).
//
// Thread rule: called on the front end's thread before any device work starts.
#pragma once

#include <string>

#include "app/settings/settings.h"

namespace kiv {

// Hands the record's values and travoxPath to the library: 1 when TRAVOX.ini
// could not be loaded, else 0.
int ApplyToLibrary(const SettingsRecord& record, const std::string& travoxPath);

}  // namespace kiv
