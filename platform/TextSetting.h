// A process-wide text setting with a default: tests and start-up replace
// it, any thread reads it. Thread-safe.
#pragma once

#include <mutex>
#include <string>

namespace Kest::Platform {

class TextSetting {
 public:
  explicit TextSetting(const char* defaultText) : default_(defaultText), text_(defaultText) {}

  std::string Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  // An empty text restores the default.
  void Set(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = text.empty() ? std::string(default_) : std::move(text);
  }

 private:
  const char* const default_;
  mutable std::mutex mutex_;  // guards text_
  std::string text_;
};

}  // namespace Kest::Platform
