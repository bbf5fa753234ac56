#include "services/CompactJsonWriter.h"

#include <fcntl.h>

#include <algorithm>

#include "foundation/Logger.h"
#include "platform/FileSystem.h"

namespace Kest {

// A file written through a buffer of kTraceFileBufferBytes. Bytes that a
// failed write could not place stay pending and go out with the next flush,
// so the header and earlier batches are not lost while the disk is full;
// Rollback drops the pending bytes of a batch that failed, unless some of
// them already reached the file (then no line is cut).
class CompactJsonWriter::File {
 public:
  explicit File(int fd) : fd_(fd) { pending_.reserve(kTraceFileBufferBytes); }
  ~File() { Close(); }

  static std::unique_ptr<File> Create(const std::string& path) {
    const int fd = Platform::GetFileSystem().Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return nullptr;
    return std::make_unique<File>(fd);
  }

  // Buffers `data`, writing the buffer (and data too large for it) through
  // when it does not fit. False when a write failed.
  bool Write(std::string_view data) {
    accepted_ += data.size();
    if (pending_.size() + data.size() <= kTraceFileBufferBytes) {
      pending_ += data;
      return true;
    }
    if (!Flush()) {
      pending_ += data;
      return false;
    }
    if (data.size() < kTraceFileBufferBytes) {
      pending_ += data;
      return true;
    }
    const size_t written = WriteSome(data);
    if (written == data.size()) return true;
    pending_.assign(data.substr(written));
    return false;
  }

  bool Flush() {
    const size_t written = WriteSome(pending_);
    pending_.erase(0, written);
    return pending_.empty();
  }

  // Bytes handed to Write so far: a mark for Rollback.
  uint64_t Accepted() const { return accepted_; }

  // Forgets what was handed to Write after `mark`, when none of it was
  // written yet.
  void Rollback(uint64_t mark) {
    if (mark < written_ || mark > accepted_) return;
    pending_.resize(static_cast<size_t>(mark - written_));
    accepted_ = mark;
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
  // Writes until done or a write fails; returns the bytes written.
  size_t WriteSome(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = Platform::GetFileSystem().Write(fd_, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    written_ += done;
    return done;
  }

  int fd_;
  std::string pending_;    // accepted_ - written_ bytes not yet in the file
  uint64_t accepted_ = 0;  // bytes handed to Write
  uint64_t written_ = 0;   // bytes that reached the file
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
  path_ = path;
  full_ = false;
  droppedRecords_ = 0;
  if (path.empty()) return false;
  file_ = File::Create(path);
  if (!file_) return false;
  return file_->Write(header);
}

bool CompactJsonWriter::Uninit() {
  if (droppedRecords_ > 0) {
    LogPrintf(kLogWarn, kLogGen, "%llu trace records were left out of %s past its size limit.",
              static_cast<unsigned long long>(droppedRecords_), path_.c_str());
  }
  if (!file_ || !file_->Write(kTraceFooter)) return false;
  const bool closed = file_->Close();
  file_.reset();
  return closed;
}

void CompactJsonWriter::RememberModule(const ModuleRecord& record) {
  if (record.name.size() > kMaxTraceModuleNameBytes) return;
  const auto found = modules_.find(record.name);
  if (found != modules_.end()) {
    found->second = record.moduleId;
  } else if (modules_.size() < kMaxTraceModules) {
    modules_.emplace(record.name, record.moduleId);
  }
}

template <typename Record, typename Form>
bool CompactJsonWriter::WriteKind(const TraceQueue<Record>& queue, size_t estimate, Form&& form) {
  if (!file_) return false;
  if (queue.empty()) return true;
  if (full_) {
    droppedRecords_ += queue.size();
    return true;
  }
  lines_.clear();
  lines_.reserve(std::min(queue.size() * estimate, kTraceFileBufferBytes + 2 * estimate));
  for (size_t i = 0; i < queue.size(); ++i) {
    const size_t before = lines_.size();
    form(lines_, *queue[i]);
    // The footer always fits after the lines written.
    if (maximumBytes_ != 0 &&
        file_->Accepted() + lines_.size() + kTraceFooter.size() > maximumBytes_) {
      lines_.resize(before);
      full_ = true;
      droppedRecords_ += queue.size() - i;
      LogPrintf(kLogWarn, kLogGen,
                "Max trace file size reached: %u. No more records will be written to %s.",
                maximumBytes_, path_.c_str());
      break;
    }
    // Long kinds go out in chunks of about the buffer's size, so memory
    // stays small and warm however large the batch is.
    if (lines_.size() >= kTraceFileBufferBytes) {
      if (!file_->Write(lines_)) return false;
      lines_.clear();
    }
  }
  return lines_.empty() || file_->Write(lines_);
}

bool CompactJsonWriter::Add(const TraceRecordBatch& b) {
  const TraceLineContext context{timeBase_.steadyStartUs, &modules_};
  const uint64_t mark = file_ ? file_->Accepted() : 0;
  const auto* estimate = kTraceLineEstimate;  // in the batch's queue order
  auto line = [&context](std::string& out, const auto& record) {
    AppendTraceLine(out, record, context);
  };
  auto lineOf = [&context](std::string_view kind) {
    return [kind, &context](std::string& out, const ModuleEventRecord& record) {
      AppendTraceLine(out, kind, record, context);
    };
  };
  auto module = [this, &context](std::string& out, const ModuleRecord& record) {
    RememberModule(record);
    AppendTraceLine(out, record, context);
  };
  auto job = [this, &context](std::string& out, const JobRecord& record) {
    filter_.AppendJob(out, record, context);
  };
  auto jobEvent = [this, &context](std::string& out, const JobEventRecord& record) {
    filter_.AppendJobEvent(out, record, context);
  };

  const bool written = WriteKind(b.modules, estimate[3], module) &&
                       WriteKind(b.events, estimate[0], line) &&
                       WriteKind(b.phaseBegins, estimate[1], line) &&
                       WriteKind(b.phaseEnds, estimate[2], line) &&
                       WriteKind(b.subscribes, estimate[4], lineOf("su1")) &&
                       WriteKind(b.unsubscribes, estimate[5], lineOf("un1")) &&
                       WriteKind(b.eventsFired, estimate[6], lineOf("ns1")) &&
                       WriteKind(b.dispatcherInfos, estimate[7], line) &&
                       WriteKind(b.dispatcherWakes, estimate[8], line) &&
                       WriteKind(b.jobs, estimate[9], job) &&
                       WriteKind(b.jobEvents, estimate[10], jobEvent) &&
                       WriteKind(b.externalRequests, estimate[11], line) &&
                       WriteKind(b.externalResponses, estimate[12], line) &&
                       WriteKind(b.localRequests, estimate[13], line) &&
                       WriteKind(b.localResponses, estimate[14], line) &&
                       WriteKind(b.proxyRequests, estimate[15], line) &&
                       WriteKind(b.proxyResponses, estimate[16], line);
  if (written && file_->Flush()) return true;
  if (file_) file_->Rollback(mark);
  return false;
}

}  // namespace Kest
