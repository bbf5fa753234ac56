#include "platform/DynamicLibrary.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace Kest::Platform {
namespace {

// A library that fails to load from a descriptor path is named in the
// loader's reason by the name shown for that path, and only where the whole
// path stands: a path that is merely the start or the end of another is
// left alone.
TEST(LibraryLoadErrors, ALoadedPathIsNamedByItsShownNameWhereItStandsWhole) {
  const int made = memfd_create("not-a-library", MFD_CLOEXEC);
  ASSERT_GE(made, 0);
  ASSERT_EQ(write(made, "not ELF", 7), 7);
  // Numbers chosen so that one path is the start of the other.
  const int copy = fcntl(made, F_DUPFD_CLOEXEC, 300);
  ASSERT_GE(copy, 300);
  close(made);
  const std::string loaded = "/proc/self/fd/" + std::to_string(copy);
  const std::string prefix = loaded.substr(0, loaded.size() - 1);
  ASSERT_EQ(OpenLibrary(loaded.c_str()), nullptr);
  const std::string reason = LastLibraryLoadError();
  ASSERT_EQ(reason.rfind(loaded + ": ", 0), 0u) << reason;
  const std::string why = reason.substr(loaded.size());

  const struct {
    const char* name;
    std::vector<ShownLibraryName> names;
    std::string expected;
  } rows[] = {
      {"no names", {}, reason},
      {"its own name", {{loaded, "/opt/plugins/kpf-be-x.so"}}, "/opt/plugins/kpf-be-x.so" + why},
      {"a path that is only its start", {{prefix, "/wrong.so"}}, reason},
      {"a path that is only its end", {{loaded.substr(1), "/wrong.so"}}, reason},
      {"both", {{prefix, "/wrong.so"}, {loaded, "/right.so"}}, "/right.so" + why},
      {"an empty path", {{"", "/wrong.so"}}, reason},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(LastLibraryLoadError(row.names), row.expected);
  }
  close(copy);
}

}  // namespace
}  // namespace Kest::Platform
