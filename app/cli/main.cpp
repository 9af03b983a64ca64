#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "app/cli/cli.h"
#include "app/front/dialog_rules.h"
#include "app/log/log_sink.h"
#include "common/pc_file.h"

namespace kiv::cli {

std::map<std::string, Command>& Registry() {
  static std::map<std::string, Command> commands;
  return commands;
}

namespace {

// How many arguments followed "--" (which main removes): they stay the last ones of
// every argument list, since commands take from the front or copy a tail.
std::size_t g_operands = 0;
std::string g_logFile = kiv::LogSink::kDefaultFileName;  // --log FILE
std::string g_stateFolder;                                // --state-dir DIR

}  // namespace

const std::string& LogFilePath() { return g_logFile; }

std::string StateFolder(const std::string& programFolder) {
  return g_stateFolder.empty() ? programFolder : g_stateFolder;
}

std::string TopUsage() {
  std::string text =
      "usage: kivpro-cli [--sim SOCKET] [--log FILE] [--state-dir DIR] COMMAND [OPTIONS]\n\n"
      "Programs and prepares portable media players over USB, from the command line.\n\n"
      "Global options:\n"
      "  --sim SOCKET     use the devices of a running kivsim instead of USB devices\n"
      "  --log FILE       the log file of the commands that keep one (default DEFAULT.LOG\n"
      "                   in the current folder)\n"
      "  --state-dir DIR  where the learnt device numbers (DevInfo) are kept (default\n"
      "                   the program folder)\n"
      "  --help           this text; COMMAND --help describes a command\n"
      "  --version        the program's version\n"
      "  --               ends the options: what follows is never taken as one\n\n"
      "Commands:\n";
  char line[256];
  for (const auto& [name, cmd] : Registry()) {
    std::snprintf(line, sizeof line, "  %-14s %s\n", name.c_str(), cmd.summary);
    text += line;
  }
  return text;
}

const std::map<std::string, Command>& Commands() { return Registry(); }

bool Register(const Command& cmd) {
  Registry()[cmd.name] = cmd;
  return true;
}

void PrintUsage(const Command& cmd) { std::printf("%s", cmd.usage); }

std::size_t OptionsEnd(const std::vector<std::string>& args) {
  return args.size() > g_operands ? args.size() - g_operands : 0;
}

bool TakeOption(std::vector<std::string>& args, const std::string& name, std::string& value) {
  const std::size_t end = OptionsEnd(args);
  for (std::size_t i = 0; i < end; ++i) {
    if (args[i] == name) {
      if (i + 1 >= end) throw UsageError{name + " needs a value"};
      value = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      return true;
    }
    if (args[i].rfind(name + "=", 0) == 0) {
      value = args[i].substr(name.size() + 1);
      args.erase(args.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

std::vector<std::string> TakeOptions(std::vector<std::string>& args, const std::string& name) {
  std::vector<std::string> values;
  for (std::string value; TakeOption(args, name, value);) values.push_back(value);
  return values;
}

bool TakeFlag(std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0, end = OptionsEnd(args); i < end; ++i) {
    if (args[i] == name) {
      args.erase(args.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

unsigned long ParseNumber(const std::string& option, const std::string& text, unsigned long max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError{option + " takes a whole number, not '" + text + "'"};
  }
  // Compared as digits, so that no length of number overflows.
  const std::string digits = text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
  const std::string limit = std::to_string(max);
  if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit)) {
    throw UsageError{option + " " + text + " is too large: at most " + limit};
  }
  return std::stoul(digits);
}

}  // namespace kiv::cli

int main(int argc, char** argv) {
  using namespace kiv::cli;  // NOLINT
  std::setlocale(LC_ALL, "");  // PC names are in the locale's character set
  kiv::InstallInterruptCleanup();  // an interrupted command leaves no half-written file
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const auto end = std::find(args.begin(), args.end(), "--"); end != args.end()) {
    g_operands = static_cast<std::size_t>(args.end() - end) - 1;
    args.erase(end);
  }
  Context ctx;
  try {
    // Global options come before the command.
    while (OptionsEnd(args) > 0 && args[0].rfind("--", 0) == 0) {
      if (args[0] == "--help" || args[0] == "-h") {
        std::fputs(TopUsage().c_str(), stdout);
        return 0;
      }
      if (args[0] == "--version") {
        std::fputs(kiv::front::VersionLines("kivpro-cli").c_str(), stdout);
        return 0;
      }
      if (args[0] == "--sim") {
        if (OptionsEnd(args) < 2) throw UsageError{"--sim needs a socket path"};
        ctx.sim = args[1];
        args.erase(args.begin(), args.begin() + 2);
        continue;
      }
      if (args[0] == "--log" || args[0].rfind("--log=", 0) == 0) {
        std::string file;
        TakeOption(args, "--log", file);
        if (file.empty()) throw UsageError{"--log needs a file name"};
        g_logFile = file;
        continue;
      }
      if (args[0] == "--state-dir" || args[0].rfind("--state-dir=", 0) == 0) {
        TakeOption(args, "--state-dir", g_stateFolder);
        if (g_stateFolder.empty()) throw UsageError{"--state-dir needs a folder"};
        continue;
      }
      if (args[0].rfind("--sim=", 0) == 0) {
        ctx.sim = args[0].substr(6);
        args.erase(args.begin());
        continue;
      }
      break;  // a command's own option: let the command see it
    }
    if (args.empty()) {
      std::fputs(TopUsage().c_str(), stdout);
      return 2;
    }
    std::string name = args[0];
    args.erase(args.begin());
    auto it = Registry().find(name);
    if (it == Registry().end()) {
      std::fprintf(stderr, "kivpro-cli: unknown command '%s' (see kivpro-cli --help)\n", name.c_str());
      return 2;
    }
    const Command& cmd = it->second;
    if (TakeFlag(args, "--help") || TakeFlag(args, "-h")) {
      PrintUsage(cmd);
      return 0;
    }
    return cmd.run(ctx, args);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "kivpro-cli: %s\n", e.message.c_str());
    return 2;
  } catch (const std::exception& e) {
    // Commands report failures by result; anything thrown below them (memory, the
    // file system library) still ends as a message and a failure status.
    std::fprintf(stderr, "kivpro-cli: %s\n", e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "kivpro-cli: unexpected failure\n");
    return 1;
  }
}
