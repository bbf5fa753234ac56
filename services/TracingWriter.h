// The interface of trace writers: objects that the tracing service's worker
// hands each batch of records to. Created, used and destroyed on the worker
// thread.
#pragma once

#include <string>
#include <string_view>

#include "services/TraceRecords.h"

namespace Kest {

class TracingWriter {
 public:
  explicit TracingWriter(std::string name) : name_(std::move(name)) {}
  virtual ~TracingWriter() = default;
  TracingWriter(const TracingWriter&) = delete;
  TracingWriter& operator=(const TracingWriter&) = delete;

  // Opens the output at `path` and writes what precedes the records; false
  // when that fails.
  virtual bool Init(const std::string& path, std::string_view buildInfo,
                    std::string_view localDateTime) = 0;
  // Writes the end of the output and closes it; false when that fails.
  virtual bool Uninit() = 0;
  // Writes the records of one batch; false when they could not all be
  // written. The batch stays the caller's.
  virtual bool Add(const TraceRecordBatch& batch) { return true; }

  // The name the service's log lines use.
  const std::string& GetName() const { return name_; }

 private:
  std::string name_;
};

}  // namespace Kest
