#include "testing/kivsim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "common/ini.h"
#include "common/platform/socket.h"
#include "testing/process.h"
#include "wire/sim_endpoint.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool Connectable(const std::string& socket) {
  const int fd = travox::simwire::Connect(socket);
  if (fd >= 0) kiv::platform::CloseSocket(fd);
  return fd >= 0;
}

std::string Quote(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

// ---- files and folders ----

TempDir::TempDir(const std::string& prefix) : path_(MakeTempFolder(prefix)) {}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string SourcePath(const std::string& relative) { return std::string(KIV_SOURCE_DIR) + "/" + relative; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  const std::string s = ReadText(path);
  return {s.begin(), s.end()};
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string SampleFamily() { return SourcePath("data/program/TRAVOX.ini"); }

std::string WriteFamily(const std::string& dir, const std::map<std::string, std::string>& keys) {
  std::ifstream in(SampleFamily());
  std::ostringstream out;
  std::map<std::string, std::string> left = keys;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    const std::string key = eq == std::string::npos ? "" : line.substr(0, eq);
    const auto it = keys.find(key);
    if (it == keys.end()) {
      out << line << "\n";
      continue;
    }
    left.erase(key);
    if (!it->second.empty()) out << key << "=" << it->second << "\n";
  }
  for (const auto& [key, value] : left) ADD_FAILURE() << "the sample family has no key " << key;
  const std::string path = dir + "/TRAVOX.ini";
  std::ofstream(path) << out.str();
  return path;
}

std::string CopyProgramFolder(const std::string& dir) {
  const std::string to = dir + "/program";
  std::error_code ec;
  fs::copy(SourcePath("data/program"), to, fs::copy_options::recursive, ec);
  if (ec) ADD_FAILURE() << "copying the program folder to " << to << ": " << ec.message();
  return to;
}

std::string CopyProgramAndWorkingFolder(const std::string& dir) {
  const std::string program = CopyProgramFolder(dir), work = dir + "/work";
  std::error_code ec;
  fs::copy(SourcePath("data/work"), work, fs::copy_options::recursive, ec);
  if (ec) ADD_FAILURE() << "copying the working folder to " << work << ": " << ec.message();
  const std::string settings = program + "/Kiv_Setting.ini";
  for (const auto& [key, value] :
       {std::pair<const char*, std::string>{"WorkingPath", work}, {"F/W Name", work + "/fw.bin"}}) {
    if (!ini::WritePrivateProfileString("RsvSetting", key, value.c_str(), settings)) ADD_FAILURE() << "writing " << key;
  }
  return program;
}

// ---- programs ----

// ---- kivsim ----

std::string KivsimPath() {
  const char* path = std::getenv("KIV_KIVSIM");  // the Windows build's tests: Linux's kivsim
  return path && *path ? path : KIVSIM_PATH;
}

Kivsim::Kivsim(const std::string& dir, const Options& options)
    : socket_(options.listen.empty() ? KivsimDefaultListen(dir) : options.listen), tcp_(socket_.starts_with("tcp:")) {
  std::vector<std::string> argv = {KivsimPath(), "serve", tcp_ ? "--listen" : "--socket", socket_, "--family",
                                   options.family.empty() ? SampleFamily() : options.family};
  if (options.devices >= 0) argv.insert(argv.end(), {"--devices", std::to_string(options.devices)});
  if (!options.stateDir.empty()) argv.insert(argv.end(), {"--state", options.stateDir});
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  const std::string out = dir + "/kivsim.out";
  pid_ = Spawn(argv, out);
  // Start-up only: no result depends on how long it takes. Over TCP the address comes
  // from kivsim's first line, which names the port it took.
  bool named = !tcp_;
  for (int i = 0; pid_ > 0 && i < 1000 && !ok_; ++i) {
    if (!named) {
      const std::string text = ReadText(out), head = "kivsim: serving on ";
      const auto end = text.find('\n');
      named = text.starts_with(head) && end != std::string::npos;
      if (named) socket_ = text.substr(head.size(), end - head.size());
    }
    ok_ = named && Connectable(socket_);
    if (!ok_) Pause(10);
  }
  if (!ok_) ADD_FAILURE() << "kivsim did not come up on " << socket_;
}

Kivsim::~Kivsim() { StopProgram(pid_); }

int Kivsim::run(const std::string& words, std::string* out) const {
  int status = -1;
  std::string text = Shell(Quote(KivsimPath()) + " " + address()[0] + " " + Quote(socket_) + " " + words, &status);
  if (out) *out = std::move(text);
  return status;
}

bool Kivsim::plug(const std::string& name) const { return run("plug --name " + Quote(name)) == 0; }
bool Kivsim::unplug(const std::string& device) const { return run("unplug " + Quote(device)) == 0; }
bool Kivsim::fault(const std::string& device, const std::string& kindAndArgs) const {
  return run("fault " + Quote(device) + " " + kindAndArgs) == 0;
}
bool Kivsim::set(const std::string& device, const std::string& key, const std::string& value) const {
  return run("set " + Quote(device) + " " + Quote(key) + " " + Quote(value)) == 0;
}

Trace::Trace(const Kivsim& sim, const std::string& path) : path_(path) {
  const auto at = sim.address();
  pid_ = Spawn({KivsimPath(), at[0], at[1], "trace"}, path_);
}

Trace::~Trace() { StopProgram(pid_); }

std::vector<std::string> Trace::lines() const { return Lines(ReadText(path_)); }

std::vector<std::string> Trace::waitFor(std::size_t n) const {
  std::vector<std::string> all;
  for (int i = 0; i < 1000; ++i) {
    all = lines();
    if (all.size() >= mark_ + n) break;
    Pause(5);
  }
  if (all.size() < mark_) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end()};
}

std::vector<std::string> Trace::waitForText(const std::string& text) const {
  std::vector<std::string> since;
  for (int i = 0; i < 600; ++i) {
    const auto all = lines();
    since.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end());
    for (const auto& l : since)
      if (l.find(text) != std::string::npos) return since;
    Pause(5);
  }
  return since;
}

void Trace::mark() { mark_ = lines().size(); }

std::vector<std::string> Trace::next(std::size_t n) {
  auto out = waitFor(n);
  mark_ += out.size();
  return out;
}

std::string Field(const std::string& line, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  std::size_t i = line.find(k);
  if (i == std::string::npos) return {};
  i += k.size();
  if (i < line.size() && line[i] == '"') return line.substr(i + 1, line.find('"', i + 1) - i - 1);
  return line.substr(i, line.find_first_of(",}", i) - i);
}

std::vector<std::string> Commands(const std::vector<std::string>& lines, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (Field(l, "command") == name) out.push_back(l);
  return out;
}

}  // namespace kiv::testing
