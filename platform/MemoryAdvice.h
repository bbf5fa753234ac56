// Advice to the kernel about memory a program is about to fill. Thread-safe;
// advice that the system does not take changes nothing.
#pragma once

#include <cstddef>

namespace Kest::Platform {

// Asks for huge pages under the whole 2 MiB pages inside [address, address
// + length) before the memory is first written: a large buffer then takes
// a fraction of the page faults. Nothing for a range without such a page.
void AdviseHugePages(void* address, size_t length);

}  // namespace Kest::Platform
