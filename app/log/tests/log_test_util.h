// A view that records what the log shows, and a file reader, for the log's tests.
#pragma once

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "app/log/log_sink.h"

namespace kiv::testing {

class RecordingView final : public LogView {
 public:
  void append(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(text);
  }
  void clear() override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.clear();
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kiv::testing
