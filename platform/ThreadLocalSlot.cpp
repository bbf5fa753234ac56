/*
 * Wraps pthread keys as numbered slots, turning a pthread error code into the last error plus a
 * failure value.
 */
#include "platform/ThreadLocalSlot.h"

#include <pthread.h>

#include "platform/Win32Error.h"

namespace Kest::Platform {

uint32_t AllocateTlsSlot() {
  pthread_key_t key;
  // No destructor is registered, so a value still set when its thread exits is not freed.
  int rc = pthread_key_create(&key, nullptr);
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return kInvalidTlsSlot;
  }
  return static_cast<uint32_t>(key);
}

bool SetTlsSlotValue(uint32_t slot, void* value) {
  int rc = pthread_setspecific(static_cast<pthread_key_t>(slot), value);
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return false;
  }
  return true;
}

void* GetTlsSlotValue(uint32_t slot) {
  // A null result may be a stored value, so the last error is cleared whatever comes back.
  SetLastError(kErrorSuccess);
  return pthread_getspecific(static_cast<pthread_key_t>(slot));
}

bool FreeTlsSlot(uint32_t slot) {
  int rc = pthread_key_delete(static_cast<pthread_key_t>(slot));
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return false;
  }
  return true;
}

}  // namespace Kest::Platform
