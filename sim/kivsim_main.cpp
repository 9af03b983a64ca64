// kivsim: simulated devices of a family on a simulated bus, served over a Unix socket
// or TCP.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/console.h"
#include "common/platform/socket.h"
#include "common/version.h"
#include "wire/sim_protocol.h"
#include "sim/server.h"

namespace {

using namespace travox::simwire;  // NOLINT

const char kUsage[] =
    "usage: kivsim serve --socket PATH --family TRAVOX.ini [--devices N] [--state DIR] [--KEY VALUE ...]\n"
    "       kivsim serve --listen tcp:HOST:PORT --family TRAVOX.ini [...]\n"
    "       kivsim --socket PATH plug [--name NAME]\n"
    "       kivsim --socket PATH unplug INDEX|NAME\n"
    "       kivsim --socket PATH list\n"
    "       kivsim --socket PATH stats\n"
    "       kivsim --socket PATH fault DEVICE KIND [ARGS]\n"
    "       kivsim --socket PATH file DEVICE DEVICE_PATH PC_FILE\n"
    "       kivsim --socket PATH set DEVICE KEY VALUE\n"
    "       kivsim --socket PATH trace\n"
    "       kivsim --connect tcp:HOST:PORT COMMAND ...\n"
    "       kivsim --help | --version\n\n"
    "serve runs the bus in the foreground until SIGINT or SIGTERM, with N devices\n"
    "(up to 25) plugged in at start; --state DIR keeps the plugged device names and\n"
    "each device's NAND content there (saved at unplug and at exit, loaded at plug).\n"
    "--KEY VALUE sets a device setting for devices whose NAND is new; 'set' changes\n"
    "one setting of a plugged device.\n"
    "DEVICE is a device's index in 'list' or its 8-character name. trace prints one\n"
    "JSON line per transfer until interrupted. stats prints, per device, the transfers,\n"
    "bytes and wire time (link model) since it was plugged in:\n"
    "INDEX NAME transfers N bytes N link-us N.\n"
    "--listen serves over TCP instead of a Unix socket: HOST empty is 127.0.0.1, an\n"
    "IPv6 address goes in brackets (tcp:[::1]:PORT), PORT 0 takes a free port; the\n"
    "first line of output names the address served. --connect reaches such a kivsim.\n\n";

int Admin(const Endpoint& at, const std::string& line, const std::string& blob = {}) {
  const int fd = Connect(at);
  if (fd < 0) {
    std::fprintf(stderr, "kivsim: no simulator at %s\n", EndpointText(at).c_str());
    return 1;
  }
  std::vector<uint8_t> reply;
  const bool sent = Writer(kAdmin).str(line).blob(blob.data(), static_cast<uint32_t>(blob.size())).send(fd);
  const bool got = sent && ReadFrame(fd, reply);
  kiv::platform::CloseSocket(fd);
  if (!got) {
    std::fprintf(stderr, "kivsim: the simulator closed the connection\n");
    return 1;
  }
  Reader r(reply);
  r.u8();
  const uint8_t status = r.u8();
  uint32_t n = 0;
  const uint8_t* text = r.blob(&n);
  std::string t(reinterpret_cast<const char*>(text ? text : reinterpret_cast<const uint8_t*>("")), n);
  if (!t.empty() && t.back() != '\n') t += '\n';
  std::fputs(t.c_str(), status == 0 ? stdout : stderr);
  return status == 0 ? 0 : 1;
}

int Trace(const Endpoint& at) {
  const int fd = Connect(at);
  if (fd < 0 || !Writer(kTrace).send(fd)) {
    std::fprintf(stderr, "kivsim: no simulator at %s\n", EndpointText(at).c_str());
    return 1;
  }
  std::vector<uint8_t> frame;
  while (ReadFrame(fd, frame)) {
    Reader r(frame);
    if (r.u8() != kTraceLine) continue;
    uint32_t n = 0;
    const uint8_t* line = r.blob(&n);
    std::fwrite(line, 1, n, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  return 0;
}

int Serve(std::vector<std::string> args) {
  std::string socket, listen, family, state;
  long devices = -1;
  kivsim::UnitConfig defaults;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw std::string(args[i] + " needs a value");
      return args[++i];
    };
    if (args[i] == "--socket") socket = value();
    else if (args[i] == "--listen") listen = value();
    else if (args[i] == "--family") family = value();
    else if (args[i] == "--state") state = value();
    else if (args[i] == "--devices") {
      const std::string v = value();
      char* end = nullptr;
      devices = std::strtol(v.c_str(), &end, 10);
      if (*end != '\0' || devices < 0 || devices > static_cast<long>(kivsim::kMaxDevices))
        throw std::string("--devices takes 0 to 25");
    } else if (args[i].starts_with("--") && args[i].size() > 2) {
      const std::string key = args[i].substr(2), v = value();
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 0);
      std::string why;
      if (*end != '\0' || !kivsim::SetConfigKey(defaults, key, n, &why))
        throw std::string("unknown option or bad value: --" + key + " " + v + (why.empty() ? "" : " (" + why + ")"));
    } else {
      throw std::string("unknown option " + args[i]);
    }
  }
  if ((socket.empty() && listen.empty()) || family.empty()) throw std::string("serve needs --socket and --family");
  if (!socket.empty() && !listen.empty()) throw std::string("serve takes --socket or --listen, not both");
  Endpoint where;
  where.path = socket;
  if (!listen.empty()) {
    std::string why;
    if (!listen.starts_with(kTcpPrefix) || !ParseEndpoint(listen, &where, &why))
      throw std::string("--listen takes tcp:HOST:PORT" + (why.empty() ? "" : ": " + why));
  }
  auto fam = kivsim::LoadFamily(family);
  if (!fam) {
    std::fprintf(stderr, "kivsim: cannot read family file %s\n", family.c_str());
    return 1;
  }
  // The user's interrupts (SIGINT, SIGTERM; Ctrl-C on Windows) are taken by a thread
  // of their own, which stops the server.
  kiv::platform::HoldStopRequests();

  kivsim::Server server(fam, where, state);
  server.setDefaults(defaults);
  std::string why;
  if (!server.listen(&why)) {
    std::fprintf(stderr, "kivsim: %s\n", why.c_str());
    return 1;
  }
  if (devices < 0) {
    server.restoreState();
    devices = 0;
  }
  for (long i = 0; i < devices; ++i) {
    std::string text;
    server.plug("", &text);
  }
  std::printf("kivsim: serving on %s\n%s", EndpointText(server.where()).c_str(), server.list().c_str());
  std::fflush(stdout);
  std::thread stopper([&] {
    kiv::platform::WaitForStopRequest();
    server.stop();
  });
  server.run();
  // run() also ends when the listening socket fails; wake the stopping thread then.
  kiv::platform::EndStopWait();
  stopper.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
      std::fputs(kUsage, args.empty() ? stderr : stdout);
      std::fputs(kivsim::FaultUsage(), args.empty() ? stderr : stdout);
      std::fputs(kivsim::ConfigUsage(), args.empty() ? stderr : stdout);
      return args.empty() ? 2 : 0;
    }
    if (args[0] == "--version") {
      std::printf("kivsim %s\n", kiv::kVersionText);
      return 0;
    }
    if (args[0] == "serve") return Serve({args.begin() + 1, args.end()});
    if ((args[0] != "--socket" && args[0] != "--connect") || args.size() < 3)
      throw std::string("commands need --socket PATH first");
    Endpoint socket;
    socket.path = args[1];
    if (args[0] == "--connect") {
      std::string why;
      if (!args[1].starts_with(kTcpPrefix) || !ParseEndpoint(args[1], &socket, &why))
        throw std::string("--connect takes tcp:HOST:PORT" + (why.empty() ? "" : ": " + why));
    }
    const std::string cmd = args[2];
    std::vector<std::string> rest(args.begin() + 3, args.end());
    if (cmd == "plug") {
      if (rest.empty()) return Admin(socket, "plug");
      if (rest.size() == 2 && rest[0] == "--name") return Admin(socket, "plug " + rest[1]);
      throw std::string("plug takes [--name NAME]");
    }
    if (cmd == "unplug" && rest.size() == 1) return Admin(socket, "unplug " + rest[0]);
    if (cmd == "list" && rest.empty()) return Admin(socket, "list");
    if (cmd == "stats" && rest.empty()) return Admin(socket, "stats");
    if (cmd == "fault" && rest.size() >= 2) {
      std::string line = "fault";
      for (auto& a : rest) line += " " + a;
      return Admin(socket, line);
    }
    if (cmd == "file" && rest.size() == 3) {
      std::ifstream f(rest[2], std::ios::binary);
      if (!f) throw std::string("cannot read " + rest[2]);
      std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      return Admin(socket, "file " + rest[0] + " " + rest[1], content);
    }
    if (cmd == "trace" && rest.empty()) return Trace(socket);
    if (cmd == "set" && rest.size() == 3) return Admin(socket, "set " + rest[0] + " " + rest[1] + " " + rest[2]);
    throw std::string("unknown command or wrong arguments: " + cmd);
  } catch (const std::string& e) {
    std::fprintf(stderr, "kivsim: %s\n%s", e.c_str(), kUsage);
    return 2;
  }
}
