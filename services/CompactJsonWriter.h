// The writer of the compact JSON trace file (layout in CompactJsonFormat.h).
// Each batch is written kind by kind (a long kind in chunks of about 256 KiB)
// through a 256 KiB buffer, with one flush per batch; failures are reported only through the
// results. A size bound keeps the file, footer included, within its maximum:
// the first record that would pass it and every later one are left out and
// counted, with one log line when that starts and one at the close with the
// count. Used by the tracing worker thread only.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "services/CompactJsonFormat.h"
#include "services/TraceRecords.h"
#include "services/TraceRecurringJobFilter.h"
#include "services/TracingWriter.h"

namespace Kest {

// Size of the file's write buffer, in bytes.
inline constexpr size_t kTraceFileBufferBytes = 262'144;
// Bounds of the module map: "sm1" records come from the host's callers and
// from the local API, and the map lives as long as the file. A module name is
// an identifier; a name longer than the bound, or a new name once the map
// holds the count, still gets its "sm1" line, and "e1" lines then name it by
// text ("sn"/"dn"), which the format allows for any module.
inline constexpr size_t kMaxTraceModules = 1024;
inline constexpr size_t kMaxTraceModuleNameBytes = 256;

class CompactJsonWriter final : public TracingWriter {
 public:
  // The time base is borrowed and must outlive the writer.
  explicit CompactJsonWriter(const TraceTimeBase& timeBase,
                             std::span<const std::string_view> recurringNames = kRecurringJobNames);
  ~CompactJsonWriter() override;

  // Closes a file opened before, then creates (or replaces) `path` and
  // writes the header. False for an empty path, a file that cannot be
  // created, or a header that cannot be written.
  bool Init(const std::string& path, std::string_view buildInfo,
            std::string_view localDateTime) override;
  // Writes the footer and closes the file; false when no file is open, the
  // footer cannot be written or closing fails. Held recurring jobs are not
  // written.
  bool Uninit() override;
  // Writes every kind of the batch ("sm1" first, so the module map knows the
  // batch's modules), then flushes. Stops at the first kind that cannot be
  // written; the file stays open for the next batch.
  bool Add(const TraceRecordBatch& batch) override;

  // Bytes the file may take, header and footer included (a header alone
  // past it is still written); 0: no bound. Holds for records added after
  // the call.
  void SetMaximumSize(uint32_t bytes) { maximumBytes_ = bytes; }
  // Records left out since Init because the file reached its maximum.
  uint64_t DroppedRecords() const { return droppedRecords_; }

  const RecurringJobFilter& Filter() const { return filter_; }

 private:
  class File;

  // Files the record's name and id in modules_, within the map's bounds.
  void RememberModule(const ModuleRecord& record);
  // Forms the lines of one kind into lines_ with form(lines_, record) and
  // writes them; false when no file is open or a write failed. Past the
  // maximum the kind's records are counted instead.
  template <typename Record, typename Form>
  bool WriteKind(const TraceQueue<Record>& queue, size_t estimate, Form&& form);

  const TraceTimeBase& timeBase_;
  std::unique_ptr<File> file_;  // null when no file is open
  TraceModuleMap modules_;      // from "sm1" records, kept across batches; bounded as above
  RecurringJobFilter filter_;
  std::string lines_;           // one kind's lines; capacity kept between kinds
  std::string path_;            // of the open file, for the log lines
  uint32_t maximumBytes_ = 0;   // bytes of the file at most; 0 = no bound
  bool full_ = false;           // a record did not fit: later ones are dropped; reset by Init
  uint64_t droppedRecords_ = 0; // records left out since Init
};

}  // namespace Kest
