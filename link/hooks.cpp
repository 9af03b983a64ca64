#include "link/hooks.h"

#include <cstdio>
#include <atomic>
#include <mutex>

#include "common/clock.h"
#include "link/current_transport.h"
#include "travox.h"

namespace travox {
namespace {

std::mutex g_mu;  // guards the hook pairs below
TravoxDeviceChangeHook g_change = nullptr;
void* g_changeCtx = nullptr;
TravoxMessageHook g_message = nullptr;
void* g_messageCtx = nullptr;
TravoxProgressTextHook g_progress = nullptr;
void* g_progressCtx = nullptr;
TravoxTransferHook g_transfer = nullptr;
void* g_transferCtx = nullptr;
std::atomic<bool> g_traced{false};  // g_transfer != nullptr, read without the lock

// The clock of a front end, from its two C functions.
class FnClock final : public kiv::Clock {
 public:
  void set(TravoxSleepFn s, TravoxNowFn n, void* ctx) { sleep_ = s, now_ = n, ctx_ = ctx; }
  void sleepMs(uint32_t ms) override {
    if (sleep_) sleep_(ms, ctx_);
    else kiv::SystemClock().sleepMs(ms);
  }
  uint64_t nowMs() override { return now_ ? now_(ctx_) : kiv::SystemClock().nowMs(); }

 private:
  TravoxSleepFn sleep_ = nullptr;
  TravoxNowFn now_ = nullptr;
  void* ctx_ = nullptr;
};
FnClock g_fnClock;  // written only by Sys_SetClock, before operations start

}  // namespace

void NotifyDeviceChange(bool arrived, const std::string& interfacePath) {
  TravoxDeviceChangeHook hook;
  void* ctx;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    hook = g_change, ctx = g_changeCtx;
  }
  if (hook) hook(arrived ? 1 : 0, interfacePath.c_str(), ctx);
}

int ShowMessage(const char* text, const char* caption) {
  TravoxMessageHook hook;
  void* ctx;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    hook = g_message, ctx = g_messageCtx;
  }
  if (hook) return hook(text, caption, ctx);
  std::fprintf(stderr, "%s: %s\n", caption, text);
  return 0;
}

void ShowProgressText(void* window, const char* text) {
  if (window == nullptr) return;
  TravoxProgressTextHook hook;
  void* ctx;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    hook = g_progress, ctx = g_progressCtx;
  }
  if (hook) hook(window, text, ctx);
}

bool TransfersTraced() { return g_traced.load(std::memory_order_relaxed); }

void TraceTransfer(const std::string& line) {
  TravoxTransferHook hook;
  void* ctx;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    hook = g_transfer, ctx = g_transferCtx;
  }
  if (hook) hook(line.c_str(), ctx);
}

}  // namespace travox

extern "C" {

TRAVOX_API void Travox_SetTransferHook(TravoxTransferHook hook, void* ctx) {
  std::lock_guard<std::mutex> lock(travox::g_mu);
  travox::g_transfer = hook, travox::g_transferCtx = ctx;
  travox::g_traced.store(hook != nullptr, std::memory_order_relaxed);
}

TRAVOX_API void Sys_SetDeviceChangeHook(TravoxDeviceChangeHook hook, void* ctx) {
  {
    std::lock_guard<std::mutex> lock(travox::g_mu);
    travox::g_change = hook, travox::g_changeCtx = ctx;
  }
  if (hook) {
    travox::WatchDeviceChanges(
        [](bool arrived, const std::string& path) { travox::NotifyDeviceChange(arrived, path); });
  }
}

TRAVOX_API void Sys_SetMessageHook(TravoxMessageHook hook, void* ctx) {
  std::lock_guard<std::mutex> lock(travox::g_mu);
  travox::g_message = hook, travox::g_messageCtx = ctx;
}

TRAVOX_API void Sys_SetProgressTextHook(TravoxProgressTextHook hook, void* ctx) {
  std::lock_guard<std::mutex> lock(travox::g_mu);
  travox::g_progress = hook, travox::g_progressCtx = ctx;
}

TRAVOX_API void Sys_SetClock(TravoxSleepFn sleepFn, TravoxNowFn nowFn, void* ctx) {
  if (sleepFn == nullptr && nowFn == nullptr) {
    kiv::SetClock(nullptr);
    return;
  }
  kiv::SetClock(nullptr);  // no thread uses g_fnClock while it changes
  travox::g_fnClock.set(sleepFn, nowFn, ctx);
  kiv::SetClock(&travox::g_fnClock);
}

}  // extern "C"
