/*
 * Stores and recalls, through QSettings under a "folders/" key, the folder each named file dialog
 * last used; a stored folder that no longer exists gives the caller's fallback instead.
 */
#include "app/ui/user_settings.h"

#include <QFileInfo>
#include <QSettings>

namespace kiv::ui {

namespace {
QString FolderKey(const char* key) { return QStringLiteral("folders/") + QLatin1String(key); }
}  // namespace

QString LastFolder(const char* key, const QString& fallback) {
  QSettings settings(kSettingsOrganisation, kSettingsApplication);
  const QString folder = settings.value(FolderKey(key)).toString();
  return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : fallback;
}

void RememberFolder(const char* key, const QString& chosen) {
  if (chosen.isEmpty()) return;
  const QFileInfo info(chosen);
  QSettings settings(kSettingsOrganisation, kSettingsApplication);
  // A chosen file is stored as its folder, so choosing "/data/a.bin" remembers "/data".
  settings.setValue(FolderKey(key), info.isDir() ? info.absoluteFilePath() : info.absolutePath());
}

}  // namespace kiv::ui
