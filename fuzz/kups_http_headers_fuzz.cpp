// Response header lines as libcurl hands them to the legacy patcher's
// connection, one call per line (each line of the input up to its "\n"),
// on a connection that has not sent anything: every line is taken whole
// and nothing is read outside it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KUPS/Common/HTTPConnection.h"
#include "foundation/Logger.h"
#include "fuzz/HeaderLines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Kest::KUPS::Common::HTTPConnection;
  static const bool quiet = [] {
    // The logger, once made, would set its own level.
    Kest::AcquireLogger();
    Kest::SetMinimumLogLevel(Kest::kLogAlways + 1);
    return true;
  }();
  (void)quiet;
  Kest::KUPS::Common::ErrorPtr failure;
  HTTPConnection connection(failure, "cdn.example", "/base", nullptr, nullptr);
  if (failure) return 0;
  Kest::Fuzz::ForEachHeaderLine(
      std::string_view(reinterpret_cast<const char*>(data), data != nullptr ? size : 0),
      [&connection](char* line, size_t length) {
        if (HTTPConnection::CollectResponseHeader(line, 1, length, &connection) != length) {
          std::abort();
        }
        return true;
      });
  return 0;
}
