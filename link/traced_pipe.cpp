#include "link/traced_pipe.h"

#include "link/hooks.h"
#include "link/vendor_table.h"
#include "wire/transfer_trace.h"

namespace travox {
namespace {

const char* StatusName(IoStatus st) {
  switch (st) {
    case IoStatus::ok: return "ok";
    case IoStatus::failed: return "failed";
    case IoStatus::timeout: return "timeout";
    case IoStatus::disconnected: return "disconnected";
  }
  return "?";
}

class Traced final : public Pipe {
 public:
  Traced(std::unique_ptr<Pipe> pipe, std::string device) : pipe_(std::move(pipe)), device_(std::move(device)) {}

  IoStatus control(const ControlRequest& req, uint8_t* data, uint32_t timeoutMs) override {
    TransferTrace t = start("control", req.deviceToHost, req.length);
    t.bRequest = req.bRequest;
    t.wValue = req.wValue;
    t.wIndex = req.wIndex;
    t.ioctlCode = req.ioctlCode;
    t.command = ControlCommandName(Tables(), req.bRequest, req.wIndex);
    if (!req.deviceToHost && data != nullptr) t.setHead(data, req.length);
    const IoStatus st = pipe_->control(req, data, timeoutMs);
    if (req.deviceToHost && st == IoStatus::ok && data != nullptr) t.setHead(data, req.length);
    t.actual = st == IoStatus::ok ? req.length : 0;
    return end(t, st);
  }
  IoStatus read(uint8_t* buf, uint32_t len, uint32_t* done, uint32_t timeoutMs) override {
    TransferTrace t = start("bulk-in", true, len);
    const IoStatus st = pipe_->read(buf, len, done, timeoutMs);
    t.actual = *done;
    t.setHead(buf, *done);
    return end(t, st);
  }
  IoStatus write(const uint8_t* buf, uint32_t len, uint32_t* done, uint32_t timeoutMs) override {
    TransferTrace t = start("bulk-out", false, len);
    t.setHead(buf, len);
    const IoStatus st = pipe_->write(buf, len, done, timeoutMs);
    t.actual = *done;
    return end(t, st);
  }

 private:
  TransferTrace start(const char* kind, bool deviceToHost, uint32_t length) const {
    TransferTrace t;
    t.device = device_;
    t.kind = kind;
    t.deviceToHost = deviceToHost;
    t.length = length;
    return t;
  }
  static IoStatus end(TransferTrace& t, IoStatus st) {
    t.result = StatusName(st);
    TraceTransfer(TransferTraceJson(t));
    return st;
  }

  std::unique_ptr<Pipe> pipe_;
  std::string device_;
};

}  // namespace

std::unique_ptr<Pipe> TracedPipe(std::unique_ptr<Pipe> pipe, const std::string& interfacePath) {
  if (!pipe) return pipe;
  constexpr std::size_t kNameAt = 34, kNameLength = 8;
  std::string device = interfacePath.size() >= kNameAt + kNameLength ? interfacePath.substr(kNameAt, kNameLength) : "";
  return std::make_unique<Traced>(std::move(pipe), std::move(device));
}

}  // namespace travox
