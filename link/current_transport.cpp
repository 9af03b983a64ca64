#include "link/current_transport.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "wire/sim_endpoint.h"

namespace travox {

// Defined by the USB transport when the build has one: the libusb one
// (usb_discovery.cpp) on Linux, the WinUSB one (winusb_transport.cpp) on Windows.
#ifdef TRAVOX_WITH_USB
std::unique_ptr<Transport> MakeUsbTransport();
#endif

namespace {

// Stands in for USB when this build has no USB transport: no devices.
class NoUsbTransport final : public Transport {
 public:
  NoUsbTransport() { std::fprintf(stderr, "travox: this build has no USB transport; use sim:SOCKET\n"); }
  std::vector<std::string> enumerate() override { return {}; }
  bool probe(const std::string&) override { return false; }
  std::unique_ptr<Pipe> openPipe(const std::string&, std::string_view) override { return nullptr; }
  void setHotplug(HotplugFn) override {}
};

std::mutex g_mu;  // guards g_current and g_watcher
std::shared_ptr<Transport> g_current;
Transport::HotplugFn g_watcher;  // empty until WatchDeviceChanges

// nullptr when text names no transport.
std::shared_ptr<Transport> Make(const std::string& text) {
  if (text == "usb") {
#ifdef TRAVOX_WITH_USB
    return MakeUsbTransport();
#else
    return std::make_shared<NoUsbTransport>();
#endif
  }
  if (text.rfind("sim:", 0) == 0 && text.size() > 4) {
    // "sim:PATH" is kivsim's Unix socket, "sim:tcp:HOST:PORT" kivsim over TCP.
    simwire::Endpoint where;
    std::string why;
    if (!simwire::ParseEndpoint(text.substr(4), &where, &why)) {
      std::fprintf(stderr, "travox: %s\n", why.c_str());
      return nullptr;
    }
    return MakeSimTransport(text.substr(4));
  }
  return nullptr;
}

void Watch(Transport& t) { t.setHotplug(g_watcher); }

}  // namespace

std::shared_ptr<Transport> CurrentTransport() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_current) {
    const char* env = std::getenv("TRAVOX_TRANSPORT");
    std::string text = env && *env ? env : "usb";
    g_current = Make(text);
    if (!g_current) {
      std::fprintf(stderr, "travox: TRAVOX_TRANSPORT='%s' is neither usb nor sim:SOCKET; using usb\n",
                   text.c_str());
      g_current = Make("usb");
    }
    if (g_watcher) Watch(*g_current);
  }
  return g_current;
}

bool SelectTransport(const std::string& text) {
  std::shared_ptr<Transport> t = Make(text);
  if (!t) return false;
  std::shared_ptr<Transport> old;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_watcher) Watch(*t);
    old.swap(g_current);
    g_current = std::move(t);
  }
  return true;  // old ends here, or with the last operation that still holds it
}

void WatchDeviceChanges(Transport::HotplugFn watcher) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_watcher || !watcher) return;
  g_watcher = std::move(watcher);
  if (g_current) Watch(*g_current);
}

}  // namespace travox
