// What every test that needs simulated devices shares: a temporary folder, a kivsim
// process serving N devices on a socket in it, kivsim's control commands (plug, unplug,
// fault, set, list) and its transfer trace, the program folder, and running programs.
//
// Thread rule: one test thread owns each object here; the free functions may be
// called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kiv::testing {

// ---- files and folders ----

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kivtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string SourcePath(const std::string& relative);  // a file of the checkout
std::string ReadText(const std::string& path);          // whole file, binary; "" when missing
std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<std::string> Lines(const std::string& text);

// The sample device family, data/program/TRAVOX.ini.
std::string SampleFamily();
// A copy of the sample family in dir with some keys changed; the value "" removes the
// key. A key the sample does not have fails the test.
std::string WriteFamily(const std::string& dir, const std::map<std::string, std::string>& keys);
// A copy of data/program (settings, family, ISP cores) as dir/program; its path.
std::string CopyProgramFolder(const std::string& dir);
// CopyProgramFolder and a copy of data/work as dir/work, which the settings name as
// the working folder, its fw.bin as the firmware; the program folder's path.
std::string CopyProgramAndWorkingFolder(const std::string& dir);

// ---- programs ----

// Starts a program (argv[0] is its path) with stdout to outPath ("" keeps the test's),
// in the folder cwd when given; its pid, or -1. The program gets the test's stdin,
// stdout and stderr only: no other descriptor of the test (or of what runs the test)
// stays open in it.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& outPath = "/dev/null",
            const std::string& cwd = {});
// Waits for a spawned program; its exit status, or -1 when it did not exit.
int Wait(pid_t pid);
// A spawned program that never outlives its test: when the test leaves the scope
// before waiting for it (a failed ASSERT), the program is killed and reaped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // Wait() on the program; afterwards there is nothing left to kill.
  int wait();

 private:
  pid_t pid_;
};
// Runs a program to its end, stdout discarded; its exit status or -1.
int Run(const std::vector<std::string>& argv, const std::string& cwd = {});
// Runs a shell command line; its stdout and stderr, exit status in *status.
std::string Shell(const std::string& command, int* status = nullptr);

// ---- kivsim ----

std::string KivsimPath();

class Kivsim {
 public:
  struct Options {
    int devices = 1;                // plugged in at start; -1 leaves it to --state
    std::string family{};           // TRAVOX.ini of the devices; default the sample family
    std::string stateDir{};         // --state: names and NAND content kept there
    std::vector<std::string> args{};  // further serve options, e.g. {"--reset-delay", "0"}
    std::string listen{};           // "tcp:HOST:PORT" serves over TCP (port 0: any free port)
  };
  // Serves the devices on dir/kivsim.sock, or over TCP with options.listen; ok() tells
  // whether it answers.
  Kivsim(const std::string& dir, const Options& options);
  Kivsim(const std::string& dir, int devices) : Kivsim(dir, Options{.devices = devices}) {}
  ~Kivsim();  // stops it
  Kivsim(const Kivsim&) = delete;
  Kivsim& operator=(const Kivsim&) = delete;

  bool ok() const { return ok_; }
  // The kivsim process (-1 when it did not start).
  pid_t pid() const { return pid_; }
  // The socket path, or "tcp:HOST:PORT" with the port kivsim chose: the text after
  // "sim:" in the library's transport and after kivpro-cli's --sim.
  const std::string& socket() const { return socket_; }
  // How kivsim's control commands reach it: {"--socket", PATH} or {"--connect", TCP}.
  std::vector<std::string> address() const { return {tcp_ ? "--connect" : "--socket", socket_}; }

  // A control command, as shell words after "kivsim --socket S" ("fault 0 stall 1",
  // "plug --name 'BAD NAME'"); its exit status, its output in *out.
  int run(const std::string& words, std::string* out = nullptr) const;
  bool plug(const std::string& name) const;                    // "plug --name NAME"
  bool unplug(const std::string& device) const;                // index or name
  bool fault(const std::string& device, const std::string& kindAndArgs) const;
  bool set(const std::string& device, const std::string& key, const std::string& value) const;

 private:
  std::string socket_;
  bool tcp_ = false;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// "kivsim trace" written to a file: one JSON line per transfer, as transfers happen.
class Trace {
 public:
  Trace(const Kivsim& sim, const std::string& path);
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  std::vector<std::string> lines() const;
  // The lines after the mark once there are n of them (or what came within seconds).
  std::vector<std::string> waitFor(std::size_t n) const;
  // The lines after the mark once one of them contains `text` (or what came within seconds).
  std::vector<std::string> waitForText(const std::string& text) const;
  void mark();                        // later reads start after the lines seen now
  std::vector<std::string> next(std::size_t n);  // waitFor(n), then mark after them

 private:
  std::string path_;
  pid_t pid_ = -1;
  std::size_t mark_ = 0;
};

// The field "key":value (number or string) of a trace line; "" when absent.
std::string Field(const std::string& line, const std::string& key);
// The trace lines of one command.
std::vector<std::string> Commands(const std::vector<std::string>& lines, const std::string& name);

}  // namespace kiv::testing
