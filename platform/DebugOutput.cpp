#include "platform/DebugOutput.h"

#include <mutex>

namespace Kest::Platform {
namespace {

struct Sink {
  std::mutex mutex;
  std::string text;  // guarded by mutex; at most kDebugOutputCapacity bytes
};

Sink& GetSink() {
  static Sink* sink = new Sink;  // never destroyed: targets may write during exit
  return *sink;
}

}  // namespace

void OutputDebugString(const char* text) {
  if (text == nullptr) return;
  Sink& sink = GetSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  sink.text.append(text);
  if (sink.text.size() > kDebugOutputCapacity)
    sink.text.erase(0, sink.text.size() - kDebugOutputCapacity);
}

std::string TakeDebugOutput() {
  Sink& sink = GetSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  std::string text;
  text.swap(sink.text);
  return text;
}

}  // namespace Kest::Platform
