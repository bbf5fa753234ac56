#include "foundation/internal/ErrorLog.h"

#include <cstdio>

namespace Kest::internal {

void LogErrorText(const char* text) {
  // Until the logger is linked here the text goes to standard error.
  fprintf(stderr, "%s\n", text);
}

}  // namespace Kest::internal
