// kivpro: the desktop program. kivpro [--sim SOCKET] [--program-dir DIR]
#include <QApplication>
#include <QLocale>
#include <QTranslator>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/front/dialog_rules.h"
#include "app/ui/main_window.h"
#include "app/ui/resources.h"

namespace {

void Usage() {
  std::printf(
      "usage: kivpro [--sim SOCKET] [--program-dir DIR]\n"
      "       kivpro --help | --version\n\n"
      "  --sim SOCKET      use the devices of a running kivsim instead of USB devices\n"
      "  --program-dir DIR the folder of Kiv_Setting.ini, TRAVOX.ini and DevInfo\n"
      "                    (default: the folder of the executable when it holds\n"
      "                    Kiv_Setting.ini, else ~/.config/kivpro, filled on first use\n"
      "                    from the installed sample device family)\n");
}

}  // namespace

int main(int argc, char** argv) {
  // --help and --version are answered before the window system is reached, so
  // that they work without a display.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sim" || a == "--program-dir") {
      ++i;  // its value
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else if (a == "--version") {
      std::fputs(kiv::front::VersionLines("kivpro").c_str(), stdout);
      return 0;
    }
  }
  QApplication app(argc, argv);
  std::setlocale(LC_ALL, "");  // PC names are in the locale's character set
  kiv::ui::StartOptions options;
  const QStringList args = QCoreApplication::arguments();
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    auto value = [&](const char* name, std::string& out) {
      if (a == name) {
        if (i + 1 >= args.size()) return false;
        out = args[++i].toLocal8Bit().toStdString();
        return true;
      }
      const QString prefix = QString(name) + "=";
      if (a.startsWith(prefix)) {
        out = a.mid(prefix.size()).toLocal8Bit().toStdString();
        return true;
      }
      return false;
    };
    if (value("--sim", options.simSocket) || value("--program-dir", options.programFolder)) continue;
    std::fprintf(stderr, "kivpro: unexpected argument '%s'\n", a.toLocal8Bit().constData());
    Usage();
    return 2;
  }

  // Texts of the program are written in the maker's language; other locales get English.
  kiv::ui::InitResources();
  QTranslator translator;
  if (QLocale().language() != QLocale::Chinese && translator.load(":/i18n/kivpro_en.qm")) {
    app.installTranslator(&translator);
  }
  QApplication::setWindowIcon(QIcon(":/icons/kivpro.svg"));
  QApplication::setApplicationName("KivPro");
  QApplication::setDesktopFileName("kivpro");

  kiv::ui::MainWindow window(options);
  window.show();
  return app.exec();
}
