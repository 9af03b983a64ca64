// kivpro-cli: the headless front end. Each command lives in a cmd_*.cpp file of
// its own and registers itself here.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kiv::cli {

struct Context {
  std::string sim;  // --sim SOCKET: talk to kivsim instead of USB devices
};

struct Command {
  const char* name;
  const char* summary;  // one line for the command list
  const char* usage;    // full --help text
  int (*run)(Context& ctx, std::vector<std::string>& args);
};

// The log file of the commands that keep one: --log FILE, else DEFAULT.LOG in the
// current folder.
const std::string& LogFilePath();
// Where the device numbers ("DevInfo") are kept: --state-dir DIR, else the
// program folder (programFolder).
std::string StateFolder(const std::string& programFolder);

// Registers a command at static-initialisation time; returns true.
bool Register(const Command& cmd);
// Every registered command, by name.
const std::map<std::string, Command>& Commands();
// The text of kivpro-cli --help.
std::string TopUsage();

// Prints the command's usage to stdout.
void PrintUsage(const Command& cmd);

// Small argument helpers. Each removes what it consumed from args. Arguments
// after "--" on the command line are operands: main removes the "--", and no
// helper takes an option (or an option's value) from among them.
// Takes "--name VALUE" (or "--name=VALUE"); false when absent. Throws UsageError
// when the value is missing.
bool TakeOption(std::vector<std::string>& args, const std::string& name, std::string& value);
bool TakeFlag(std::vector<std::string>& args, const std::string& name);
// The index of the first operand of args (args.size() when none followed "--"):
// a command that scans for options itself looks only before it.
std::size_t OptionsEnd(const std::vector<std::string>& args);
// Takes every "--name VALUE" (or "--name=VALUE"), in the order given.
std::vector<std::string> TakeOptions(std::vector<std::string>& args, const std::string& name);
// Parses a non-negative decimal number of at most max or throws UsageError (a
// number above max is named as too large, with the limit).
unsigned long ParseNumber(const std::string& option, const std::string& text, unsigned long max = 999999999);

// Exit statuses, the same for the same situation in every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;    // the command ran and failed: a unit failed, a record was lost
inline constexpr int kExitUsage = 2;     // bad usage, an input that cannot be read, a run refused
                                         // before any unit is touched
inline constexpr int kExitNoDevice = 3;  // no device of the family attached (or none at that index)

struct UsageError {
  std::string message;
};

}  // namespace kiv::cli
