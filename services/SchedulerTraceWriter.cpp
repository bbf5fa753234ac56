/*
 * Turns job life cycle calls into timeline events and appends remoting records to a second file.
 * Each job has an entry in jobs_ from JobQueued to JobFinished, and jobs that pass work on share
 * an entry in flows_, whose steps are collected in memory and written when the job that opened the
 * flow finishes. Spans are written once their end is known, so a running job shows only its
 * completed parts. Close ends the jobs still running, then completes the JSON of both files. The
 * job operations read the clock before taking the lock, so waiting for it does not shift their
 * times.
 */
#include "services/SchedulerTraceWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "foundation/JsonEscape.h"

namespace Kest {
namespace {

// Event lines are short and frequent; a 256 KiB buffer gathers many of them into one write.
constexpr size_t kSchedulerBufferSize = 262144;
// Trace time between two flushes by the job operations (10 s).
constexpr uint64_t kFlushInterval = 10'000'000;

constexpr std::string_view kSchedulerHeader =
    "{\n\"otherData\": { \"application\": \"kclient\", \"type\": \"app-trace\" },\n"
    "\"traceEvents\": [\n";
// Every event line ends with a comma, so the empty object stands as the last array element and
// keeps the JSON valid.
constexpr std::string_view kSchedulerFooter = "{}\n]\n}";
// Remoting records put their comma in front instead, so this file's footer needs no filler
// element.
constexpr std::string_view kRemotingHeader = "{\n\"requests\": [\n";
constexpr std::string_view kRemotingFooter = "\n]\n}";
constexpr std::string_view kFixedMetadata[] = {
    "{ \"name\": \"process_name\", \"ph\": \"M\", \"pid\": 1000, \"tid\": 0, \"args\": { "
    "\"name\": \"Job Queues\" } }",
    "{ \"name\": \"process_sort_index\", \"ph\": \"M\", \"pid\": 1000, \"tid\": 0, \"args\": { "
    "\"sort_index\": 1000 } }",
    "{ \"name\": \"process_name\", \"ph\": \"M\", \"pid\": 1001, \"tid\": 0, \"args\": { "
    "\"name\": \"Phases\" } }",
    "{ \"name\": \"process_sort_index\", \"ph\": \"M\", \"pid\": 1001, \"tid\": 0, \"args\": { "
    "\"sort_index\": 1001 } }",
};

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Truncating "w" open; null when the file cannot be created.
FILE* OpenTraceFile(const std::string& path, mode_t mode) {
  if (path.empty()) return nullptr;
  // O_CLOEXEC keeps the descriptor out of programs the process starts.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  // An existing file keeps its mode through O_TRUNC.
  if (mode == 0600) ::fchmod(fd, 0600);
  FILE* file = ::fdopen(fd, "w");
  // fdopen takes over the descriptor only when it succeeds; on failure it must be closed here.
  if (file == nullptr) ::close(fd);
  return file;
}

void Append(std::string& out, uint64_t number) { out += std::to_string(number); }

// `{"name":<name>,"cat":"netlog","ph":<ph>,"ts":`, the start of most lines.
std::string EventHead(std::string_view name, std::string_view ph) {
  std::string out = "{\"name\":";
  AppendJsonString(out, name);
  out += ",\"cat\":\"netlog\",\"ph\":";
  AppendJsonString(out, ph);
  out += ",\"ts\":";
  return out;
}

void AppendPidTid(std::string& out, uint32_t pid, uint32_t tid) {
  out += ",\"pid\":";
  Append(out, pid);
  out += ",\"tid\":";
  Append(out, tid);
}

// The match is case-sensitive and may be anywhere in the name. JobQueued uses it to silence such
// jobs in quieter mode and to leave the emit step out of their flows.
bool IsTimerJob(std::string_view name) {
  return name.find("tick") != std::string_view::npos ||
         name.find("Timer:") != std::string_view::npos;
}

}  // namespace

SchedulerTraceWriter::SchedulerTraceWriter(const std::string& schedulerPath,
                                           const std::string& remotingPath, bool quieter)
    : quieter_(quieter), originNs_(MonotonicNs()) {
  schedulerFile_ = OpenTraceFile(schedulerPath, 0666);
  if (schedulerFile_ != nullptr) {
    // setvbuf has to come before the first write to the stream, hence before the header.
    std::setvbuf(schedulerFile_, nullptr, _IOFBF, kSchedulerBufferSize);
  }
  remotingFile_ = OpenTraceFile(remotingPath, 0600);
  WriteScheduler(kSchedulerHeader);
  if (remotingFile_ != nullptr) {
    std::fwrite(kRemotingHeader.data(), 1, kRemotingHeader.size(), remotingFile_);
  }
  // Called without the lock, as no other thread can know the object during construction.
  InstantEvent("StartOfTracing", Now());
  for (std::string_view line : kFixedMetadata) WriteMetadata(line);
}

SchedulerTraceWriter::~SchedulerTraceWriter() { Close(); }

// Needs no lock, because originNs_ does not change after construction. The division drops the
// fraction: 1999 ns gives 1.
uint64_t SchedulerTraceWriter::Now() const {
  return static_cast<uint64_t>(MonotonicNs() - originNs_) / 1000;
}

bool SchedulerTraceWriter::SchedulerFileOpen() {
  std::lock_guard lock(mutex_);
  return schedulerFile_ != nullptr;
}

bool SchedulerTraceWriter::RemotingFileOpen() {
  std::lock_guard lock(mutex_);
  return remotingFile_ != nullptr;
}

uint32_t SchedulerTraceWriter::RemotingRecordCount() {
  std::lock_guard lock(mutex_);
  return remotingRecordCount_;
}

// Does nothing when the file is closed, so callers may skip their own check; those that make one
// save the work of building the text. The caller holds the lock.
void SchedulerTraceWriter::WriteScheduler(std::string_view text) {
  if (schedulerFile_ != nullptr) std::fwrite(text.data(), 1, text.size(), schedulerFile_);
}

void SchedulerTraceWriter::AppendRemotingRecord(std::string_view record) {
  if (remotingFile_ != nullptr) {
    std::string whole;
    whole.reserve(record.size() + 2);
    // The separator goes before each record but the first. The count decides this, so it must grow
    // by one per record.
    if (remotingRecordCount_ != 0) whole += ",\n";
    whole += record;
    std::fwrite(whole.data(), 1, whole.size(), remotingFile_);
  }
  ++remotingRecordCount_;
}

// The line must already be a complete JSON object: it is copied as it stands, without escaping,
// and only the separator is added.
void SchedulerTraceWriter::WriteMetadata(std::string_view line) {
  if (schedulerFile_ == nullptr) return;
  std::string out;
  out.reserve(line.size() + 2);
  out += line;
  out += ",\n";
  WriteScheduler(out);
}

void SchedulerTraceWriter::PhaseEvent(std::string_view name, std::string_view ph, uint64_t ts,
                                      uint32_t pid, uint32_t tid) {
  if (schedulerFile_ == nullptr) return;
  std::string out = EventHead(name, ph);
  Append(out, ts);
  AppendPidTid(out, pid, tid);
  out += "},\n";
  WriteScheduler(out);
}

void SchedulerTraceWriter::InstantEvent(std::string_view name, uint64_t ts) {
  if (schedulerFile_ == nullptr) return;
  std::string out = "{\"name\":";
  AppendJsonString(out, name);
  out += ",\"ph\":\"i\",\"ts\":";
  Append(out, ts);
  // Scope "g" makes the instant global, which is why it carries no pid or tid.
  out += ",\"s\":\"g\"},\n";
  WriteScheduler(out);
}

void SchedulerTraceWriter::WriteAsyncEvent(std::string_view name, std::string_view ph, uint64_t ts,
                                           uint32_t pid, uint32_t tid, uint64_t id) {
  if (schedulerFile_ == nullptr) return;
  std::string out = EventHead(name, ph);
  Append(out, ts);
  AppendPidTid(out, pid, tid);
  out += ",\"id\":";
  Append(out, id);
  out += "},\n";
  WriteScheduler(out);
}

// A queue appears twice in the viewer: as a thread of pseudo-process 1000, where its waiting jobs
// are drawn, and as a process of its own, whose pid is the queue id and whose threads run the
// jobs.
void SchedulerTraceWriter::ProcessName(uint32_t queueId, std::string_view name) {
  std::lock_guard lock(mutex_);
  if (schedulerFile_ == nullptr) return;
  const std::string id = std::to_string(queueId);
  std::string escaped;
  // Escaped without surrounding quotes, because the name is placed inside longer strings below.
  AppendJsonEscaped(escaped, name);
  std::string out;
  out += "{ \"name\": \"thread_name\", \"ph\": \"M\", \"pid\": 1000, \"tid\": " + id +
         ", \"args\": { \"name\": \"Job Queue " + id + " - " + escaped + "\" } },\n";
  out += "{ \"name\": \"process_name\", \"ph\": \"M\", \"pid\": " + id +
         ", \"tid\": 0, \"args\": { \"name\": \"Scheduler Queue " + id + " - " + escaped +
         "\" } },\n";
  out += "{ \"name\": \"process_sort_index\", \"ph\": \"M\", \"pid\": " + id +
         ", \"tid\": 0, \"args\": { \"sort_index\": " + id + " } },\n";
  WriteScheduler(out);
}

void SchedulerTraceWriter::ThreadName(uint32_t queueId, uint32_t threadId, std::string_view name) {
  std::lock_guard lock(mutex_);
  if (schedulerFile_ == nullptr) return;
  std::string out =
      "{ \"name\": \"thread_name\", \"ph\": \"M\", \"pid\": " + std::to_string(queueId) +
      ", \"tid\": " + std::to_string(threadId) + ", \"args\": { \"name\": ";
  AppendJsonString(out, name);
  out += " } },\n";
  WriteScheduler(out);
}

void SchedulerTraceWriter::Wake(std::string_view name, uint32_t pid, uint32_t tid) {
  std::lock_guard lock(mutex_);
  if (quieter_) return;
  // The id is taken before the file check, so numbering goes on even when no line is written.
  const uint32_t id = nextWakeId_++;
  if (schedulerFile_ == nullptr) return;
  std::string out = EventHead(name, "n");
  Append(out, Now());
  AppendPidTid(out, pid, tid);
  out += ",\"id\":";
  Append(out, id);
  out += ",\"scope\":\"wake\"},\n";
  WriteScheduler(out);
}

// members is raw JSON without braces, such as "\"cname\":\"generic_work\"", or empty. The comma
// before it is added here.
void SchedulerTraceWriter::WriteSpan(std::string_view name, uint64_t ts, uint64_t dur, uint32_t pid,
                                     uint32_t tid, std::string_view members) {
  if (schedulerFile_ == nullptr) return;
  std::string out = EventHead(name, "X");
  Append(out, ts);
  out += ",\"dur\":";
  Append(out, dur);
  AppendPidTid(out, pid, tid);
  if (!members.empty()) {
    out += ',';
    out += members;
  }
  out += "},\n";
  WriteScheduler(out);
}

// Nested 0.1 microsecond inside a span that starts at the same time.
void SchedulerTraceWriter::WriteShiftedSpan(std::string_view name, uint64_t ts, uint64_t dur,
                                            uint32_t pid, uint32_t tid) {
  if (schedulerFile_ == nullptr) return;
  std::string out = EventHead(name, "X");
  Append(out, ts);
  // Start and length are shifted together so that the end stays put: ts 100 and dur 50 give 100.1
  // and 49.9, which still ends at 150. A zero length is kept at 0, since dur - 1 would wrap
  // around.
  out += ".1,\"dur\":";
  if (dur == 0) {
    out += '0';
  } else {
    Append(out, dur - 1);
    out += ".9";
  }
  AppendPidTid(out, pid, tid);
  out += "},\n";
  WriteScheduler(out);
}

// Limits how much of the trace is lost if the process dies. nextFlushPoint_ starts at 0, so the
// first job operation flushes, and later ones do so once 10 s of trace time have passed.
void SchedulerTraceWriter::FlushIfDue(uint64_t ts) {
  if (schedulerFile_ == nullptr || ts < nextFlushPoint_) return;
  std::fflush(schedulerFile_);
  nextFlushPoint_ = ts + kFlushInterval;
}

void SchedulerTraceWriter::AppendStep(uint32_t flowId, int32_t kind, const TracedJob& job,
                                      uint64_t ts) {
  auto flow = flows_.find(flowId);
  // An inherited flow may be gone already, because it is erased when the job that opened it
  // finishes, even if other jobs still refer to it.
  if (flowId == 0 || flow == flows_.end()) return;
  flow->second.steps.push_back(FlowStep{kind, job.name, ts, job.queueId, job.threadId});
}

void SchedulerTraceWriter::WriteFlow(TraceFlow& flow) {
  // Nothing is written for a flow whose steps PairFlowSteps turns down.
  if (!PairFlowSteps(flow.id, flow.steps)) return;
  std::string out;
  for (const FlowStep& step : flow.steps) AppendFlowStepLine(out, flow.id, step);
  WriteScheduler(out);
}

// Registers the job and settles its flow: it joins the parent's when inheritFlow is set and the
// parent is still in the table, and otherwise opens a new one. label is kept only in the second
// case.
void SchedulerTraceWriter::JobQueued(uint32_t queueId, uint32_t jobId, std::string_view name,
                                     uint32_t parentJobId, bool inheritFlow, JobQueueMode mode,
                                     const char* label) {
  const uint64_t now = Now();
  std::lock_guard lock(mutex_);
  const bool timer = IsTimerJob(name);
  TracedJob& job = jobs_[jobId];
  job.queueId = queueId;
  job.jobId = jobId;
  job.name = name;
  job.parentJobId = parentJobId;
  job.mode = mode;
  // A quiet job is still tracked, so that flows and children stay right, but writes no spans of
  // its own.
  job.quiet = quieter_ && timer;
  const TracedJob* parent = nullptr;
  if (parentJobId != 0) {
    // The parent may have finished already; the job then counts as having none.
    auto found = jobs_.find(parentJobId);
    if (found != jobs_.end()) parent = &found->second;
  }
  if (parent != nullptr) {
    // Kept even when the flow is not inherited: JobFinishedAt compares the two ids to tell whether
    // this job opened its flow.
    job.parentFlowId = parent->flowId;
    if (inheritFlow && parent->flowId != 0) job.flowId = parent->flowId;
  }
  if (job.flowId == 0) {
    const uint32_t flowId = nextFlowId_++;
    TraceFlow& flow = flows_[flowId];
    flow.id = flowId;
    if (label != nullptr) flow.label = label;
    job.flowId = flowId;
    if (!timer && parent != nullptr) {
      // The new flow begins at the parent, on the parent's queue and thread, so that the viewer
      // can link the place of queueing to the job's start.
      flow.steps.push_back(
          FlowStep{kFlowEmit, parent->name, now, parent->queueId, parent->threadId});
    }
  }
  if (!job.quiet && mode == JobQueueMode::Immediate) {
    // Opens the queue-wait span in pseudo-process 1000, with the queue as its thread. JobStarted
    // writes the matching "e" with the same name and job id.
    WriteAsyncEvent(job.name, "b", now, 1000, queueId, jobId);
  }
  FlushIfDue(now);
}

void SchedulerTraceWriter::JobStarted(uint32_t jobId, uint32_t threadId) {
  const uint64_t now = Now();
  std::lock_guard lock(mutex_);
  auto found = jobs_.find(jobId);
  if (found == jobs_.end()) return;
  TracedJob& job = found->second;
  job.threadId = threadId;
  job.startTime = now;
  // Segments are the stretches of running between pauses; the first begins with the job.
  job.segmentStart = now;
  AppendStep(job.flowId, kFlowStepBegin, job, now);
  if (!job.quiet && job.mode == JobQueueMode::Immediate) {
    WriteAsyncEvent(job.name, "e", now, 1000, job.queueId, jobId);
  }
  FlushIfDue(now);
}

// Ends the current running segment and begins a pause, whose own span is written by ResumeJobAt.
// The reason should not be empty, since Close knows a paused job by it.
void SchedulerTraceWriter::PauseJob(uint32_t jobId, std::string_view reason) {
  const uint64_t now = Now();
  std::lock_guard lock(mutex_);
  auto found = jobs_.find(jobId);
  if (found == jobs_.end()) return;
  TracedJob& job = found->second;
  ++job.pauseCount;
  job.pauseReason = reason;
  if (!job.quiet) {
    // Times are taken before the lock, so another thread's later time may have been stored first.
    // Without the check the unsigned difference would wrap to a huge length.
    const uint64_t dur = now >= job.segmentStart ? now - job.segmentStart : 0;
    // The first segment starts at the same time as the whole-job span that JobFinishedAt writes,
    // so it is shifted to nest inside it. Later segments start after a resume and need no shift.
    if (job.pauseCount == 1) {
      WriteShiftedSpan(job.name, job.segmentStart, dur, job.queueId, job.threadId);
    } else {
      WriteSpan(job.name, job.segmentStart, dur, job.queueId, job.threadId, {});
    }
  }
  job.pauseStart = now;
  AppendStep(job.flowId, kFlowPause, job, now);
  FlushIfDue(now);
}

void SchedulerTraceWriter::ResumeJob(uint32_t jobId) {
  const uint64_t now = Now();
  std::lock_guard lock(mutex_);
  ResumeJobAt(jobId, now);
  FlushIfDue(now);
}

// Writes the pause as a span named after its reason, then starts a new running segment. The caller
// holds the lock.
void SchedulerTraceWriter::ResumeJobAt(uint32_t jobId, uint64_t now) {
  auto found = jobs_.find(jobId);
  if (found == jobs_.end()) return;
  TracedJob& job = found->second;
  if (!job.quiet) {
    const uint64_t dur = now >= job.pauseStart ? now - job.pauseStart : 0;
    WriteSpan(job.pauseReason, job.pauseStart, dur, job.queueId, job.threadId,
              "\"cname\":\"generic_work\"");
  }
  job.segmentStart = now;
  AppendStep(job.flowId, kFlowResume, job, now);
  job.pauseReason.clear();
  job.pauseStart = 0;
}

void SchedulerTraceWriter::JobFinished(uint32_t jobId) {
  const uint64_t now = Now();
  std::lock_guard lock(mutex_);
  JobFinishedAt(jobId, now);
  FlushIfDue(now);
}

// Writes the remaining spans, ends the flow step list and drops the job. A job started at 100,
// paused at 150, resumed at 180 and finished at 200 gives in all: 100.1 for 49.9, the pause at 150
// for 30, the whole job at 100 for 100, and the last segment at 180 for 20.
void SchedulerTraceWriter::JobFinishedAt(uint32_t jobId, uint64_t now) {
  auto found = jobs_.find(jobId);
  if (found == jobs_.end()) return;
  TracedJob& job = found->second;
  auto flow = job.flowId == 0 ? flows_.end() : flows_.find(job.flowId);
  if (!job.quiet) {
    // Without a pause the last segment already covers the whole job, and a second span would only
    // double it.
    if (job.pauseCount != 0) {
      WriteSpan(job.name, job.startTime, now >= job.startTime ? now - job.startTime : 0,
                job.queueId, job.threadId, {});
    }
    std::string members;
    if (flow != flows_.end() && !flow->second.label.empty()) {
      members = "\"args\":{" + flow->second.label + "}";
    }
    WriteSpan(job.name, job.segmentStart, now >= job.segmentStart ? now - job.segmentStart : 0,
              job.queueId, job.threadId, members);
  }
  if (flow != flows_.end()) {
    flow->second.steps.push_back(FlowStep{kFlowEnd, job.name, now, job.queueId, job.threadId});
    // Equal ids mean the flow was inherited, and it stays for the job that opened it. Only that
    // job writes and erases it; a quiet one erases it without writing.
    if (job.flowId != job.parentFlowId) {
      if (!job.quiet) WriteFlow(flow->second);
      flows_.erase(flow);
    }
  }
  // Must come last: job refers to the entry erased here.
  jobs_.erase(found);
}

void SchedulerTraceWriter::Close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  // Ids are copied first because JobFinished erases from jobs_, which would break a loop over the
  // map itself. Sorting by start time, then id, gives a fixed order.
  std::vector<std::pair<uint64_t, uint32_t>> started;
  for (const auto& [id, job] : jobs_) {
    // Jobs that were queued but have no thread yet are left out, as they have no running time to
    // show.
    if (job.threadId != 0) started.emplace_back(job.startTime, id);
  }
  std::sort(started.begin(), started.end());
  for (const auto& [start, id] : started) {
    auto found = jobs_.find(id);
    // Resuming first writes the pause span, which would otherwise be missing, and starts the
    // segment that JobFinished then closes.
    if (found != jobs_.end() && !found->second.pauseReason.empty()) ResumeJob(id);
  }
  for (const auto& [start, id] : started) JobFinished(id);
  InstantEvent("EndOfTracing", Now());
  // Has to follow the last event, since the footer closes the event array.
  WriteScheduler(kSchedulerFooter);
  if (remotingFile_ != nullptr) {
    std::fwrite(kRemotingFooter.data(), 1, kRemotingFooter.size(), remotingFile_);
    std::fclose(remotingFile_);
    remotingFile_ = nullptr;
  }
  if (schedulerFile_ != nullptr) {
    std::fclose(schedulerFile_);
    schedulerFile_ = nullptr;
  }
}

}  // namespace Kest
