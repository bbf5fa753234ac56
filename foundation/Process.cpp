/*
 * Starts programs and follows them by process id or by handle. The spawn functions measure a
 * quoted command line only to enforce the length limit; what is passed on is an argument vector,
 * and both character widths meet in Spawn as UTF-8. Waits and running tests share WaitOn and
 * IsRunning, with an id opened just for the call. EnumerateProcesses hands records to a visitor,
 * and KillProcessTree uses such a visitor to collect the process table before it ends anything.
 */
#include "foundation/Process.h"

#include <cstring>
#include <map>
#include <string_view>

#include "foundation/TextCodec.h"
#include "platform/Win32Error.h"

namespace Kest {
namespace {

// The size test keeps a lone double quote from counting as both the opening and the closing one.
// Two quotes with nothing between them do qualify and stand for an empty argument.
template <class Char>
bool IsPreQuoted(std::basic_string_view<Char> argument) {
  return argument.size() >= 2 && argument.front() == Char('"') && argument.back() == Char('"');
}

// The length of the command line the callers' quoting rule would build: the
// executable (quoted when it holds a blank), then per argument a blank and the
// argument, quoted unless it already is, with one more backslash before the
// closing quote when it ends in one.
template <class Char>
size_t CommandLineLength(std::basic_string_view<Char> executable,
                         const std::vector<std::basic_string_view<Char>>& arguments) {
  size_t length = executable.size();
  if (executable.find(Char(' ')) != std::basic_string_view<Char>::npos) length += 2;
  for (const auto& argument : arguments) {
    length += 1 + argument.size();
    if (!IsPreQuoted(argument)) {
      length += 2;
      if (!argument.empty() && argument.back() == Char('\\')) length += 1;
    }
  }
  return length;
}

// The vector the program receives: pre-quoted arguments lose their outer quotes.
std::vector<std::string> ProgramArguments(const std::vector<std::string>& arguments) {
  // Exactly one pair of quotes is removed: the six characters "/a b" become the four of /a b,
  // while quotes further inside stay. Entries keep their number and order, so an argument of just
  // two quotes arrives as an empty one.
  std::vector<std::string> argv;
  argv.reserve(arguments.size());
  for (const auto& argument : arguments) {
    if (IsPreQuoted(std::string_view(argument)))
      argv.push_back(argument.substr(1, argument.size() - 2));
    else
      argv.push_back(argument);
  }
  return argv;
}

// The common end of both spawns, over UTF-8 texts.
bool Spawn(const std::string& executable, const std::string& workingDirectory,
           const std::vector<std::string>& arguments, ProcessHandle* outHandle,
           const Platform::SpawnLimits& limits = {}) {
  Platform::ProcessRef process = Platform::SpawnNativeProcess(
      executable, workingDirectory, ProgramArguments(arguments), limits);
  if (!process) return false;
  // Assigning only after a successful start keeps the caller's old handle on failure. Without
  // outHandle the reference is released on return, and the program runs on.
  if (outHandle != nullptr) *outHandle = ProcessHandle(std::move(process));
  return true;
}

// Sets the last error and returns false in one step, so a refusal can be written as a single
// return statement.
bool Refuse(uint32_t code) {
  Platform::SetLastError(code);
  return false;
}

// Translates the platform's wait result into the public codes; a result that is neither an exit
// nor a timeout is reported as a failed wait.
int WaitOn(Platform::NativeProcess& process, uint32_t timeoutMs) {
  switch (Platform::WaitNativeProcess(process, timeoutMs)) {
    case Platform::ProcessWaitResult::kExited: return kProcessWaitExited;
    case Platform::ProcessWaitResult::kTimedOut: return kProcessWaitTimedOut;
    default: return kProcessWaitFailed;
  }
}

bool IsRunning(Platform::NativeProcess& process) {
  // A wait of zero milliseconds is a poll: running out of time means the process has not ended. A
  // wait that fails counts as not running.
  return Platform::WaitNativeProcess(process, 0) == Platform::ProcessWaitResult::kTimedOut;
}

void FillRecordPath(Platform::ProcessTableSource& table, ProcessRecord& record) {
  // Zeroing both buffers first supplies the terminators for the bounded copies below, which write
  // at most 259 of the 260 characters, and leaves both texts empty when the path cannot be read.
  memset(record.path, 0, sizeof record.path);
  memset(record.name, 0, sizeof record.name);
  std::string path;
  if (!table.ImagePath(record.processId, &path)) return;
  size_t n = path.size() < sizeof record.path - 1 ? path.size() : sizeof record.path - 1;
  memcpy(record.path, path.data(), n);
  // Moves past each separator, so /usr/bin/tool ends at tool; a path without separators is its own
  // name. The scan runs over the copied path, so the name always comes from the text in
  // record.path.
  const char* name = record.path;
  for (const char* p = record.path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  const size_t length = strlen(name);
  memcpy(record.name, name, length < sizeof record.name - 1 ? length : sizeof record.name - 1);
}

}  // namespace

bool processSpawnA(const char* executable, const char* workingDirectory, int argumentCount,
                   const char* const* arguments, ProcessHandle* outHandle,
                   const Platform::SpawnLimits& limits) {
  // A null argument array is accepted only with a count of 0, which lets an empty vector's data()
  // pass. These checks come before any start, so a refusal has no side effects.
  if (executable == nullptr || executable[0] == '\0' || argumentCount < 0 ||
      (argumentCount > 0 && arguments == nullptr))
    return Refuse(Platform::kErrorInvalidParameter);
  std::vector<std::string_view> views;
  // A null entry becomes an empty argument instead of being dropped, so later arguments keep their
  // positions.
  for (int i = 0; i < argumentCount; ++i)
    views.emplace_back(arguments[i] != nullptr ? arguments[i] : "");
  if (CommandLineLength(std::string_view(executable), views) > kMaxCommandLineLength)
    return Refuse(Platform::kErrorInvalidParameter);
  std::vector<std::string> argv(views.begin(), views.end());
  return Spawn(executable, workingDirectory != nullptr ? workingDirectory : "", argv, outHandle,
               limits);
}

bool processSpawnA(const char* executable, const char* workingDirectory,
                   const std::vector<std::string>& arguments, ProcessHandle* outHandle,
                   const Platform::SpawnLimits& limits) {
  // The pointers borrow from arguments, which outlives the call. Each text is passed as a C string
  // and therefore ends at its first NUL.
  std::vector<const char*> pointers;
  pointers.reserve(arguments.size());
  for (const auto& argument : arguments) pointers.push_back(argument.c_str());
  return processSpawnA(executable, workingDirectory, static_cast<int>(pointers.size()),
                       pointers.data(), outHandle, limits);
}

bool processSpawnW(const char16_t* executable, const char16_t* workingDirectory, int argumentCount,
                   const char16_t* const* arguments, ProcessHandle* outHandle) {
  if (executable == nullptr || executable[0] == u'\0' || argumentCount < 0 ||
      (argumentCount > 0 && arguments == nullptr))
    return Refuse(Platform::kErrorInvalidParameter);
  std::vector<std::u16string_view> views;
  for (int i = 0; i < argumentCount; ++i)
    views.emplace_back(arguments[i] != nullptr ? arguments[i] : u"");
  // The length is counted in UTF-16 units before conversion, so a character that takes one unit
  // here but two or three bytes in UTF-8 counts once.
  if (CommandLineLength(std::u16string_view(executable), views) > kMaxCommandLineLength)
    return Refuse(Platform::kErrorInvalidParameter);
  std::vector<std::string> argv;
  argv.reserve(views.size());
  for (const auto& view : views) argv.push_back(WideToUtf8(view));
  // No limits are passed, so the wide form runs with the default SpawnLimits, unlike
  // processSpawnA, which lets its caller choose them.
  return Spawn(WideToUtf8(executable),
               workingDirectory != nullptr ? WideToUtf8(workingDirectory) : std::string(), argv,
               outHandle);
}

SpawnResult SpawnProcess(const std::string& executable, const std::string& workingDirectory,
                         const std::vector<std::string>& arguments) {
  // Going through the wide form gives both entry points the same length count and the same failure
  // message. The texts are turned back into UTF-8 in processSpawnW.
  std::vector<std::u16string> wide;
  wide.reserve(arguments.size());
  for (const auto& argument : arguments) wide.push_back(Utf8ToWide(argument));
  return SpawnProcessW(Utf8ToWide(executable), Utf8ToWide(workingDirectory), wide);
}

SpawnResult SpawnProcessW(const std::u16string& executable, const std::u16string& workingDirectory,
                          const std::vector<std::u16string>& arguments) {
  std::vector<const char16_t*> pointers;
  pointers.reserve(arguments.size());
  for (const auto& argument : arguments) pointers.push_back(argument.c_str());
  auto handle = std::make_unique<ProcessHandle>();
  if (!processSpawnW(executable.c_str(), workingDirectory.empty() ? nullptr : workingDirectory.c_str(),
                     static_cast<int>(pointers.size()), pointers.data(), handle.get())) {
    // Reads the last error left by the failed spawn, so no call that could change it may be put
    // between the two. The unused handle is freed on return.
    return Failure::FromLastError("processSpawnW failed:");
  }
  return handle;
}

bool IsProcessRunning(uint32_t processId) {
  Platform::ProcessRef process = Platform::OpenNativeProcess(processId);
  return process && IsRunning(*process);
}

bool IsProcessHandleRunning(const ProcessHandle& handle) {
  return !handle.IsEmpty() && IsRunning(*handle.Get());
}

int WaitForProcessExit(uint32_t processId, uint32_t timeoutMs) {
  // The reference lasts only for this call, so the caller has nothing to close. An id that cannot
  // be opened gets its own code, distinct from a wait that fails.
  Platform::ProcessRef process = Platform::OpenNativeProcess(processId);
  if (!process) return kProcessWaitNoProcess;
  return WaitOn(*process, timeoutMs);
}

int WaitForProcessExit(const ProcessHandle& handle, uint32_t timeoutMs) {
  if (handle.IsEmpty()) return kProcessWaitNoProcess;
  return WaitOn(*handle.Get(), timeoutMs);
}

// The result is written before the handle is looked at, so code must not be null, and -1 remains
// on every failed query.
int GetProcessExitCode(const ProcessHandle& handle, int32_t* code) {
  *code = -1;
  if (handle.IsEmpty()) return kProcessQueryFailed;
  int32_t exitCode = -1;
  switch (Platform::NativeProcessExitCode(*handle.Get(), &exitCode)) {
    case Platform::ProcessExitState::kExited:
      *code = exitCode;
      return kProcessEnded;
    // A program may itself exit with 259, so callers must tell running from ended by the return
    // value and not by *code.
    case Platform::ProcessExitState::kRunning:
      *code = kStillActive;
      return kProcessStillRunning;
    default:
      return kProcessQueryFailed;
  }
}

bool TerminateProcessHandle(const ProcessHandle& handle) {
  if (handle.IsEmpty()) return Refuse(Platform::kErrorInvalidHandle);
  return Platform::TerminateNativeProcess(*handle.Get());
}

bool GetProcessImagePath(uint32_t processId, uint32_t bufferSize, char* buffer) {
  // Refusing size 0 also keeps bufferSize - 1 from wrapping to a huge number below. With size 8, a
  // path of 12 bytes is cut to 7 plus the terminator.
  if (buffer == nullptr || bufferSize == 0) return false;
  std::string path;
  if (!Platform::ReadProcessImagePath(processId, &path) || path.empty()) return false;
  size_t n = path.size() < bufferSize - 1 ? path.size() : bufferSize - 1;
  memcpy(buffer, path.data(), n);
  buffer[n] = '\0';
  return true;
}

bool GetCurrentProcessImagePath(uint32_t bufferSize, char* buffer) {
  return GetProcessImagePath(Platform::CurrentProcessId(), bufferSize, buffer);
}

bool EnumerateProcesses(ProcessVisitor& visitor) {
  // The last error is cleared at the start and set to kErrorNoMoreFiles only after the last entry,
  // mirroring how a Win32 listing reports its normal end.
  Platform::SetLastError(Platform::kErrorSuccess);
  Platform::ProcessTableSource& table = Platform::GetProcessTableSource();
  std::vector<Platform::ProcessEntry> entries;
  if (!table.List(&entries)) return false;
  for (const auto& entry : entries) {
    ProcessRecord record;
    record.processId = entry.processId;
    // A reused parent id must not make an unrelated process a child. Start
    // times have 10 ms steps, so an equal time counts as started after.
    uint64_t created = table.CreationTimeMs(entry.processId);
    // With start times of 5000 for the process and 9000 for the reported parent, the id must have
    // been reused, so parentId stays 0. It also stays 0 when either time is unknown.
    uint64_t parentCreated = entry.parentId != 0 ? table.CreationTimeMs(entry.parentId) : 0;
    if (created != 0 && parentCreated != 0 && created >= parentCreated)
      record.parentId = entry.parentId;
    FillRecordPath(table, record);
    if (!visitor.Visit(record)) return false;
  }
  Platform::SetLastError(Platform::kErrorNoMoreFiles);
  return true;
}

bool KillProcessTree(uint32_t rootProcessId, bool skipCaller) {
  struct Node {
    uint32_t parentId;
    bool chosen;
  };
  class Collector : public ProcessVisitor {
   public:
    Collector(uint32_t root, bool skipCaller) : root_(root), skipCaller_(skipCaller) {}
    bool Visit(const ProcessRecord& record) override {
      if (skipCaller_ && record.processId == Platform::CurrentProcessId()) return true;
      // A process without a confirmed parent cannot be linked to the root, so it is left out,
      // except for the root itself, which starts out chosen.
      if (record.processId == root_ || record.parentId != 0)
        nodes[record.processId] = Node{record.parentId, record.processId == root_};
      return true;
    }
    std::map<uint32_t, Node> nodes;

   private:
    uint32_t root_;
    bool skipCaller_;
  } collector(rootProcessId, skipCaller);
  // The table is collected before any process is ended, because the children of an ended process
  // get a new parent and could no longer be traced to the root.
  EnumerateProcesses(collector);

  auto& nodes = collector.nodes;
  // The map is ordered by id, not by ancestry, so marking repeats until a pass changes nothing.
  // With root 10, its child 30 and 30's child 20, the first pass skips 20 and marks 30, the second
  // marks 20, and the third ends the loop.
  for (bool marked = true; marked;) {
    marked = false;
    for (auto& [id, node] : nodes) {
      if (node.chosen) continue;
      auto parent = nodes.find(node.parentId);
      if (parent != nodes.end() && parent->second.chosen) {
        node.chosen = true;
        marked = true;
      }
    }
  }
  bool allEnded = true;
  for (const auto& [id, node] : nodes) {
    if (!node.chosen) continue;
    Platform::ProcessRef process = Platform::OpenNativeProcess(id);
    // allEnded stands last so that an earlier failure does not short-circuit the termination of
    // the remaining processes. A chosen process that can no longer be opened makes the result
    // false.
    allEnded = process && Platform::TerminateNativeProcess(*process) && allEnded;
  }
  return allEnded;
}

}  // namespace Kest
