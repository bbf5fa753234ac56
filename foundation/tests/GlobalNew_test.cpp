// Operator new and delete replaced through the allocation hooks, as the host
// executable has them.
#include "foundation/GlobalNew.inc"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/Memory.h"

namespace Kest {
namespace {

struct Snapshot {
  uint64_t values[kAllocatorCounterCount];
  Snapshot() { ReadAllocatorCounters(values); }
};

TEST(GlobalNew, FirstAllocationBeforeMainInstalledTheCounting) {
  EXPECT_TRUE(IsAllocatorInitialized());
  Snapshot now;
  EXPECT_GT(now.values[3], 0u) << "static initialisers allocated through the hooks";
  EXPECT_GT(GetInitialMemoryCounter(1), 0u);
  EXPECT_EQ(GetAllocatorHooks().allocate, &CountingAllocate);
}

// The pointer, stored where the optimizer must assume it is read and read
// back: an allocation whose pointer escapes is not elided, nor merged with
// another (which C++ permits for new-expressions otherwise).
template <typename T>
T* Escape(T* pointer) {
  static T* volatile sink;
  sink = pointer;
  return sink;
}

TEST(GlobalNew, ObjectsArraysAndContainersAreCounted) {
  Snapshot before;
  int* number = Escape(new int(7));
  char* array = Escape(new char[100]);
  std::vector<std::string> texts(3, std::string(64, 'x'));
  Escape(texts.data());
  for (std::string& text : texts) Escape(text.data());
  Snapshot during;
  EXPECT_GE(during.values[3] - before.values[3], 2u + 1u + 3u);
  EXPECT_GE(during.values[2] - before.values[2], sizeof(int) + 100 + 3 * 65);
  texts.clear();
  texts.shrink_to_fit();
  delete[] array;
  delete number;
  Snapshot after;
  EXPECT_GE(after.values[5] - during.values[5], 2u + 1u + 3u);
}

void* FailingAllocate(size_t, void*) { return nullptr; }

TEST(GlobalNew, ThrowingFormThrowsAndNothrowFormReturnsNull) {
  AllocatorHooks saved = GetAllocatorHooks();
  SetAllocatorHooks(FailingAllocate, saved.free, saved.reallocate, saved.duplicate, saved.size,
                    saved.context);
  bool threw = false, arrayThrew = false;
  void* nothrow = reinterpret_cast<void*>(1);
  void* nothrowArray = reinterpret_cast<void*>(1);
  try {
    (void)::operator new(16);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  try {
    (void)::operator new[](16);
  } catch (const std::bad_alloc&) {
    arrayThrew = true;
  }
  nothrow = ::operator new(16, std::nothrow);
  nothrowArray = ::operator new[](16, std::nothrow);
  SetAllocatorHooks(saved.allocate, saved.free, saved.reallocate, saved.duplicate, saved.size,
                    saved.context);
  EXPECT_TRUE(threw);
  EXPECT_TRUE(arrayThrew);
  EXPECT_EQ(nothrow, nullptr);
  EXPECT_EQ(nothrowArray, nullptr);
}

}  // namespace
}  // namespace Kest
