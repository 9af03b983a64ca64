// The desktop program's own preferences, apart from Kiv_Setting.ini (which belongs to
// the line's program folder): where the windows were and the folders last used in
// file dialogs. Kept by QSettings as organisation "KivPro", application "kivpro".
//
// Thread rule: UI thread only.
#pragma once

#include <QString>

namespace kiv::ui {

inline constexpr const char* kSettingsOrganisation = "KivPro";
inline constexpr const char* kSettingsApplication = "kivpro";

// The folder a file dialog named by key last chose from, or fallback when none was
// remembered or the folder is gone.
QString LastFolder(const char* key, const QString& fallback);
// Remembers the folder of a chosen path: the path itself when it is a folder, else
// the folder that holds it.
void RememberFolder(const char* key, const QString& chosen);

}  // namespace kiv::ui
