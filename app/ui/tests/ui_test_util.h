// A program folder and a current folder of their own for each window test: the
// sample family's settings, with the working folder and firmware set, and the
// log file written there.
#pragma once

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <string>

#include "common/ini.h"

namespace kiv::ui::testing {

class ProgramFolder {
 public:
  ProgramFolder() {
    namespace fs = std::filesystem;
    root_ = fs::path(dir_.path().toStdString());
    fs::copy(fs::path(KIV_SOURCE_DIR) / "data/program", root_ / "program", fs::copy_options::recursive);
    fs::copy(fs::path(KIV_SOURCE_DIR) / "data/work", root_ / "work", fs::copy_options::recursive);
    setKey("RsvSetting", "WorkingPath", work());
    setKey("RsvSetting", "F/W Name", work() + "/fw.bin");
    QDir::setCurrent(QString::fromStdString(root_.string()));
    // The program's own preferences (window places, last folders) go here too.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString((root_ / "config").string()));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString((root_ / "config").string()));
  }
  std::string program() const { return (root_ / "program").string(); }
  std::string work() const { return (root_ / "work").string(); }
  std::string logFile() const { return (root_ / "DEFAULT.LOG").string(); }
  std::string settingsFile() const { return (root_ / "program/Kiv_Setting.ini").string(); }
  void setKey(const char* section, const char* key, const std::string& value) {
    ini::WritePrivateProfileString(section, key, value.c_str(), settingsFile());
  }
  QByteArray logText() const {
    QFile f(QString::fromStdString(logFile()));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

 private:
  QTemporaryDir dir_;
  std::filesystem::path root_;
};

inline QByteArray ReadFile(const std::string& path) {
  QFile f(QString::fromStdString(path));
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs the event loop until cond holds or five seconds of waiting pass.
template <typename F>
bool WaitFor(F cond) {
  return QTest::qWaitFor(cond, 5000);
}

}  // namespace kiv::ui::testing
