#include "services/CompactJsonWriter.h"

#include <fcntl.h>

#include "platform/FileSystem.h"

namespace Kest {

// A file written through a buffer of kTraceFileBufferBytes. After a failed
// write the buffered bytes are dropped, so the next write starts clean.
class CompactJsonWriter::File {
 public:
  explicit File(int fd) : fd_(fd) { buffer_.reserve(kTraceFileBufferBytes); }
  ~File() { Close(); }

  static std::unique_ptr<File> Create(const std::string& path) {
    const int fd = Platform::GetFileSystem().Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return nullptr;
    return std::make_unique<File>(fd);
  }

  // Buffers `data`; writes through when it does not fit.
  bool Write(std::string_view data) {
    if (buffer_.size() + data.size() <= kTraceFileBufferBytes) {
      buffer_ += data;
      return true;
    }
    if (!Flush()) return false;
    if (data.size() < kTraceFileBufferBytes) {
      buffer_ += data;
      return true;
    }
    return WriteAll(data);
  }

  bool Flush() {
    const bool written = WriteAll(buffer_);
    buffer_.clear();
    return written;
  }

  // Flushes and closes; true when both succeeded.
  bool Close() {
    if (fd_ < 0) return true;
    const bool flushed = Flush();
    const bool closed = Platform::GetFileSystem().Close(fd_) == 0;
    fd_ = -1;
    return flushed && closed;
  }

 private:
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = Platform::GetFileSystem().Write(fd_, data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  int fd_;
  std::string buffer_;
};

CompactJsonWriter::CompactJsonWriter(const TraceTimeBase& timeBase,
                                     std::span<const std::string_view> recurringNames)
    : TracingWriter("CompactJsonWriter"), timeBase_(timeBase), filter_(recurringNames) {}

CompactJsonWriter::~CompactJsonWriter() = default;

bool CompactJsonWriter::Init(const std::string& path, std::string_view buildInfo,
                             std::string_view localDateTime) {
  const std::string header =
      FormTraceHeader(localDateTime, timeBase_.wallStartUs, buildInfo, filter_.Names());
  file_.reset();
  if (path.empty()) return false;
  file_ = File::Create(path);
  if (!file_) return false;
  return file_->Write(header);
}

bool CompactJsonWriter::Uninit() {
  if (!file_ || !file_->Write(kTraceFooter)) return false;
  const bool closed = file_->Close();
  file_.reset();
  return closed;
}

template <typename Queue, typename Form>
bool CompactJsonWriter::WriteKind(const Queue& queue, size_t estimate, Form&& form) {
  if (!file_) return false;
  if (queue.empty()) return true;
  lines_.clear();
  lines_.reserve(queue.size() * estimate);
  form(lines_);
  return lines_.empty() || file_->Write(lines_);
}

bool CompactJsonWriter::Add(const TraceRecordBatch& b) {
  const TraceLineContext context{timeBase_.steadyStartUs, &modules_};
  const auto* estimate = kTraceLineEstimate;  // in the batch's queue order
  auto each = [&context](const auto& queue) {
    return [&queue, &context](std::string& out) {
      for (const auto& record : queue) AppendTraceLine(out, *record, context);
    };
  };
  auto eachOf = [&context](std::string_view kind, const TraceQueue<ModuleEventRecord>& queue) {
    return [kind, &queue, &context](std::string& out) {
      for (const auto& record : queue) AppendTraceLine(out, kind, *record, context);
    };
  };
  auto modules = [this, &b, &context](std::string& out) {
    for (const auto& record : b.modules) {
      modules_.insert_or_assign(record->name, record->moduleId);
      AppendTraceLine(out, *record, context);
    }
  };
  auto jobs = [this, &b, &context](std::string& out) {
    filter_.AppendJobLines(out, b.jobs, context);
  };
  auto jobEvents = [this, &b, &context](std::string& out) {
    filter_.AppendJobEventLines(out, b.jobEvents, context);
  };

  const bool written = WriteKind(b.modules, estimate[3], modules) &&
                       WriteKind(b.events, estimate[0], each(b.events)) &&
                       WriteKind(b.phaseBegins, estimate[1], each(b.phaseBegins)) &&
                       WriteKind(b.phaseEnds, estimate[2], each(b.phaseEnds)) &&
                       WriteKind(b.subscribes, estimate[4], eachOf("su1", b.subscribes)) &&
                       WriteKind(b.unsubscribes, estimate[5], eachOf("un1", b.unsubscribes)) &&
                       WriteKind(b.eventsFired, estimate[6], eachOf("ns1", b.eventsFired)) &&
                       WriteKind(b.dispatcherInfos, estimate[7], each(b.dispatcherInfos)) &&
                       WriteKind(b.dispatcherWakes, estimate[8], each(b.dispatcherWakes)) &&
                       WriteKind(b.jobs, estimate[9], jobs) &&
                       WriteKind(b.jobEvents, estimate[10], jobEvents) &&
                       WriteKind(b.externalRequests, estimate[11], each(b.externalRequests)) &&
                       WriteKind(b.externalResponses, estimate[12], each(b.externalResponses)) &&
                       WriteKind(b.localRequests, estimate[13], each(b.localRequests)) &&
                       WriteKind(b.localResponses, estimate[14], each(b.localResponses)) &&
                       WriteKind(b.proxyRequests, estimate[15], each(b.proxyRequests)) &&
                       WriteKind(b.proxyResponses, estimate[16], each(b.proxyResponses));
  if (!written) return false;
  return file_->Flush();
}

}  // namespace Kest
