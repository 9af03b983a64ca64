#include "link/device_table.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "link/current_transport.h"
#include "link/hooks.h"
#include "link/traced_pipe.h"
#include "travox.h"

namespace travox {
namespace {

std::mutex g_mu;  // guards g_table (the pointer; the snapshot itself never changes)
std::shared_ptr<const DevicePathTable> g_table = std::make_shared<DevicePathTable>();
std::string g_problems;  // guarded by g_mu: "PATH: problem\n" of the last enumeration

// Whether path can be used; when it cannot, its problem is added to *problems.
bool Usable(Transport& transport, const std::string& path, std::string* problems) {
  if (transport.probe(path)) return true;
  const std::string why = transport.problem(path);
  if (!why.empty()) *problems += path + ": " + why + "\n";
  return false;
}

}  // namespace

std::shared_ptr<const DevicePathTable> CurrentDeviceTable() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_table;
}

int EnumerateDevices() {
  auto table = std::make_shared<DevicePathTable>();
  std::shared_ptr<Transport> transport = CurrentTransport();
  std::string problems;
  for (const std::string& path : transport->enumerate()) {
    if (table->count >= kMaxDevices) break;  // the table has 25 slots; the rest are ignored
    // A path that leaves no room for its pipe names in the 256-character pipe path
    // cannot be opened, and counts as a failed open.
    if (path.empty() || path.size() + 1 + 6 >= kPathBufferSize) continue;
    if (!Usable(*transport, path, &problems)) continue;
    std::memcpy(table->paths[table->count], path.c_str(), path.size() + 1);
    ++table->count;
  }
  const int result = table->count > 0 ? TRAVOX_OK : TRAVOX_ERR_PIPE;
  std::lock_guard<std::mutex> lock(g_mu);
  g_table = std::move(table);
  g_problems = std::move(problems);
  return result;
}

void ForgetDevices() {
  auto table = std::make_shared<DevicePathTable>();
  std::lock_guard<std::mutex> lock(g_mu);
  g_table = std::move(table);
  g_problems.clear();
}

int RefreshDevicesHolding(uint32_t held) {
  std::shared_ptr<Transport> transport = CurrentTransport();
  std::vector<std::string> present;
  for (const std::string& path : transport->enumerate()) {
    if (path.empty() || path.size() + 1 + 6 >= kPathBufferSize) continue;
    if (transport->probe(path)) present.push_back(path);
  }
  std::lock_guard<std::mutex> lock(g_mu);
  auto table = std::make_shared<DevicePathTable>(*g_table);
  for (int i = 0; i < table->count; ++i) {
    if (table->paths[i][0] == '\0') continue;
    const auto it = std::find(present.begin(), present.end(), std::string(table->paths[i]));
    if (it != present.end()) {
      present.erase(it);
    } else if (((held >> i) & 1u) == 0) {
      std::memset(table->paths[i], 0, kSlotSize);
    }
  }
  for (const std::string& path : present) {
    int slot = 0;
    while (slot < table->count && table->paths[slot][0] != '\0') ++slot;
    if (slot >= kMaxDevices) break;
    std::memcpy(table->paths[slot], path.c_str(), path.size() + 1);
    if (slot == table->count) ++table->count;
  }
  while (table->count > 0 && table->paths[table->count - 1][0] == '\0') --table->count;
  bool any = false;
  for (int i = 0; i < table->count; ++i) any = any || table->paths[i][0] != '\0';
  g_table = std::move(table);
  return any ? TRAVOX_OK : TRAVOX_ERR_PIPE;
}

int RefreshDevicesKeepingSlots() {
  std::shared_ptr<Transport> transport = CurrentTransport();
  std::vector<std::string> present;
  std::string problems;
  for (const std::string& path : transport->enumerate()) {
    if (path.empty() || path.size() + 1 + 6 >= kPathBufferSize) continue;
    if (Usable(*transport, path, &problems)) present.push_back(path);
  }
  std::lock_guard<std::mutex> lock(g_mu);
  auto table = std::make_shared<DevicePathTable>(*g_table);
  for (int i = 0; i < table->count; ++i) std::erase(present, std::string(table->paths[i]));
  for (const std::string& path : present) {
    if (table->count >= kMaxDevices) break;
    std::memcpy(table->paths[table->count], path.c_str(), path.size() + 1);
    ++table->count;
  }
  const int result = table->count > 0 ? TRAVOX_OK : TRAVOX_ERR_PIPE;
  g_table = std::move(table);
  g_problems = std::move(problems);
  return result;
}

bool DevicePresent(const std::string& interfacePath) { return CurrentTransport()->probe(interfacePath); }

DeviceChannel::DeviceChannel() : transport_(CurrentTransport()) {}

DeviceChannel::DeviceChannel(uint32_t device) : deviceIndex(SlotOf(device)), transport_(CurrentTransport()) {
  auto table = CurrentDeviceTable();
  if (deviceIndex >= 0 && deviceIndex < kMaxDevices) {
    const char* slot = table->paths[deviceIndex];
    path_.assign(slot, strnlen(slot, kSlotSize));
  }
}

DeviceChannel::~DeviceChannel() = default;

std::unique_ptr<Pipe> DeviceChannel::openPipe(int slot) {
  if (path_.empty() || slot < 0 || slot > 3) return nullptr;
  const std::string name = pipeNames[slot];
  // The pipe path, slot path + '\\' + pipe name, must fit in kPathBufferSize.
  if (path_.size() + 1 + name.size() >= kPathBufferSize) return nullptr;
  std::unique_ptr<Pipe> pipe = transport_->openPipe(path_, name);
  return TransfersTraced() ? TracedPipe(std::move(pipe), path_) : std::move(pipe);
}

}  // namespace travox

extern "C" {

TRAVOX_API int Sys_SetTransport(const char* transport) {
  if (transport == nullptr) return -1;
  if (!travox::SelectTransport(transport)) return -1;
  // The numbers of the old transport's devices name nothing on the new one.
  travox::ForgetDevices();
  return 0;
}

TRAVOX_API int Sys_EnumDevice(void) { return travox::EnumerateDevices(); }

TRAVOX_API int Sys_RefreshDevices(uint32_t held) { return travox::RefreshDevicesHolding(held); }

TRAVOX_API bool Sys_ChkDevValide(uint32_t n) {
  return static_cast<uint64_t>(n) + 1 <= static_cast<uint64_t>(travox::CurrentDeviceTable()->count);
}

TRAVOX_API int Sys_GetDevNmESC(const char* path, uint8_t* name) {
  if (path == nullptr || name == nullptr) return 0;
  // Positions 34 to 41; a shorter path gives zeros past its end instead of being overread.
  const std::size_t len = strnlen(path, 42);
  for (std::size_t i = 0; i < 8; ++i) name[i] = 34 + i < len ? static_cast<uint8_t>(path[34 + i]) : 0;
  return 1;
}

TRAVOX_API int Sys_GetDevNmESCById(int32_t n, uint8_t* name) {
  if (n < 0 || n >= travox::kMaxDevices || name == nullptr) return 0;
  auto table = travox::CurrentDeviceTable();
  char slot[travox::kSlotSize + 1] = {};
  std::memcpy(slot, table->paths[n], travox::kSlotSize);
  return Sys_GetDevNmESC(slot, name);
}

TRAVOX_API int Sys_GetIdByDevNmESC(const uint8_t* name) {
  if (name == nullptr) return -1;
  auto table = travox::CurrentDeviceTable();
  for (int i = 0; i < table->count; ++i) {
    uint8_t mine[8];
    Sys_GetDevNmESC(table->paths[i], mine);
    if (std::memcmp(mine, name, 8) == 0) return i;
  }
  return travox::kNoSuchDevice;
}

TRAVOX_API int Travox_ClaimDevice(uint32_t device) {
  auto table = travox::CurrentDeviceTable();
  const int slot = travox::SlotOf(device);
  if (slot < 0 || slot >= table->count) return TRAVOX_ERR_PIPE;
  switch (travox::CurrentTransport()->claim(std::string(table->paths[slot], strnlen(table->paths[slot], travox::kSlotSize)))) {
    case travox::Transport::Claim::held: return TRAVOX_OK;
    case travox::Transport::Claim::inUse: return TRAVOX_ERR_IN_USE;
    case travox::Transport::Claim::absent: break;
  }
  return TRAVOX_ERR_PIPE;
}

TRAVOX_API int Travox_GetDeviceProblems(char* text, uint32_t size) {
  std::string problems;
  {
    std::lock_guard<std::mutex> lock(travox::g_mu);
    problems = travox::g_problems;
  }
  if (text == nullptr || problems.size() + 1 > size) return -1;
  std::memcpy(text, problems.c_str(), problems.size() + 1);
  return static_cast<int>(problems.size());
}

TRAVOX_API int Travox_GetDevicePath(int32_t n, char* path, uint32_t size) {
  auto table = travox::CurrentDeviceTable();
  if (n < 0 || n >= table->count || path == nullptr) return -1;
  const std::size_t len = strnlen(table->paths[n], travox::kSlotSize);
  if (len + 1 > size) return -1;
  std::memcpy(path, table->paths[n], len);
  path[len] = '\0';
  return static_cast<int>(len);
}

}  // extern "C"
