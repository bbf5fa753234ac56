/*
 * Starts named threads, joins them with result codes and wraps thread-local slots. Start data
 * travels in a heap record passed as a raw pointer; the new thread frees it, or the starter does
 * if no thread was created. A guarded start puts its own record inside a plain one and uses the
 * same path. The handle and id are read and cleared under the lock, but the wait in Join runs
 * outside it.
 */
#include "foundation/Thread.h"

#include <cstring>
#include <utility>

#include "foundation/CriticalSectionLock.h"
#include "foundation/GuardedThreadBody.h"
#include "platform/ThreadLocalSlot.h"
#include "platform/Win32Error.h"

namespace Kest {
namespace {

// Owned by the new thread, which frees it after the entry returns.
struct StartRecord {
  Thread::Entry entry;
  void* argument;
  ThreadName name;
};

void ThreadStart(void* raw) {
  auto* record = static_cast<StartRecord*>(raw);
  // Naming acts on the calling thread, so it is done here and not by the starter.
  SetCurrentThreadName(record->name);
  record->entry(record->argument);
  delete record;
}

struct GuardedBody {
  std::function<void()> body;
  ThreadName name;
};

void GuardedEntry(void* raw) {
  // Taking ownership first frees the record however this scope is left, unwinding included.
  std::unique_ptr<GuardedBody> record(static_cast<GuardedBody*>(raw));
  RunGuardedThreadBody(record->name, record->body);
}

}  // namespace

ThreadName::ThreadName(std::string_view name) {
  // The array starts zeroed, so copying at most 15 bytes leaves a terminator; 16 bytes would fill
  // it, and such a name is not copied at all.
  if (!name.empty() && name.size() < sizeof shortName) memcpy(shortName, name.data(), name.size());
}

const char* ThreadName::EffectiveName() const {
  return longName.empty() ? shortName : longName.c_str();
}

const char* WaitResultName(int result) {
  switch (result) {
    case 0: return "success";
    case 1: return "timed-out";
    case 2: return "error";
    default: return "unknown";
  }
}

std::string FormatThreadName(const ThreadName& name) {
  return std::string("Thread name: ") + name.EffectiveName();
}

void SetCurrentThreadName(const ThreadName& name) {
  Platform::SetCurrentNativeThreadName(name.EffectiveName());
}

Thread::Thread(Platform::NativeThreadRef handle, const ThreadName& name)
    : handle_(std::move(handle)), name_(name) {
  // Reads the member because the parameter has been moved from. The handle must not be null, which
  // Start checks first.
  threadId_ = Platform::NativeThreadId(*handle_);
}

std::unique_ptr<Thread> Thread::Start(Entry entry, void* argument, const ThreadName& name,
                                      size_t stackSize) {
  auto* record = new StartRecord{entry, argument, name};
  Platform::NativeThreadRef handle = Platform::StartNativeThread(ThreadStart, record, stackSize);
  // Without a thread nobody else would free the record. After a successful start it must not be
  // touched, as the thread may already have deleted it.
  if (!handle) {
    delete record;
    return nullptr;
  }
  return std::unique_ptr<Thread>(new Thread(std::move(handle), name));
}

std::unique_ptr<Thread> Thread::Start(std::function<void()> body, const ThreadName& name,
                                      size_t stackSize) {
  auto* record = new GuardedBody{std::move(body), name};
  auto thread = Start(GuardedEntry, record, name, stackSize);
  // The inner Start frees only its own record on failure, so this one is released here.
  if (!thread) delete record;
  return thread;
}

Thread::~Thread() {
  CriticalSectionLock lock(lock_);
  handle_.reset();
}

int Thread::Join(uint32_t timeoutMs) {
  Platform::NativeThreadRef handle;
  {
    CriticalSectionLock lock(lock_);
    if (!handle_) return kJoinInvalidHandle;
    // Checked before waiting, since a thread waiting for its own end would never return.
    if (Platform::IsCurrentNativeThread(*handle_)) return kJoinFromSelf;
    // Waiting on a copy lets the lock go, so GetThreadId and IsCurrent do not block for the length
    // of the join.
    handle = handle_;
  }
  switch (Platform::WaitNativeThread(*handle, timeoutMs)) {
    case Platform::NativeJoinResult::kJoined: break;
    // The handle is kept, so Join can be called again after a timeout.
    case Platform::NativeJoinResult::kTimedOut: return kJoinTimedOut;
    default: return kJoinOtherFailure;
  }
  CriticalSectionLock lock(lock_);
  // Two joiners may both finish waiting; the later one finds the handle already cleared and still
  // reports success.
  if (handle_ == handle) {
    handle_.reset();
    threadId_ = 0;
  }
  return kJoinSucceeded;
}

uint32_t Thread::GetThreadId() const {
  CriticalSectionLock lock(lock_);
  return threadId_;
}

bool Thread::IsCurrent() const {
  CriticalSectionLock lock(lock_);
  return handle_ && Platform::IsCurrentNativeThread(*handle_);
}

uint32_t TlsSlotAllocate() { return Platform::AllocateTlsSlot(); }

bool TlsSlotSet(uint32_t index, void* value) { return Platform::SetTlsSlotValue(index, value); }

bool TlsSlotGet(uint32_t index, void** value) {
  *value = Platform::GetTlsSlotValue(index);
  // Null is also what an unset slot holds, so the last error decides the result, not the value.
  return Platform::GetLastError() == Platform::kErrorSuccess;
}

void TlsSlotFree(uint32_t index) { Platform::FreeTlsSlot(index); }

}  // namespace Kest
