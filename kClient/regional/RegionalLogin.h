// The regional login front-ends: in the regional edition the publisher's
// launcher signs the player in, and one of two front-ends fetches the login
// from the publisher's library next to the program and appends it to the
// argument list as "--login.*" options. The values are credentials: they are
// appended as they come and never logged here.
//
// Main thread, before any other thread of the host exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kest::Client {

// Library file names, looked for in the folder of the running program.
inline constexpr const char* kTarnLibraryName = "tarn_api.so";
inline constexpr const char* kMoxaLibraryName = "LumProxy.so";

// The platform-SDK front-end. With "--moxa" already given: fatal
// "ALE-A5008F28". Without the library: nothing appended, `regional` false.
// Otherwise appends "--moxa", the application id, user id, game signature
// (upper-case hex), session key and account type ("XM", "Voxtel",
// "Unknown") as "--login.*" options, then the launch texts split at blanks,
// and sets `regional`. Any failure of the library (not loadable, no factory
// or service object, an error code, no login event within 40 s) is the
// fatal report "ALE-1031FFEF". The library stays loaded.
void ObtainTarnLogin(std::vector<std::string>& arguments, bool& regional);

// The launcher-proxy front-end. `regional` is true exactly when the library
// file exists. Appends the server application data split at blanks, the
// user id, session key, game signature, "--login.appId=NIL",
// "--login.accountType=XM" and "--moxa"; any failure is logged (ERROR) and
// appends nothing. The library is loaded once per process and stays loaded.
void ObtainMoxaLogin(std::vector<std::string>& arguments, bool& regional);

// Largest value the proxy may report for one byte value (1 MiB); a larger
// one fails that value.
inline constexpr uint32_t kMaxMoxaValueSize = 1u << 20;

// For tests: multiplies the login event wait's 100 ms step and 40 s limit
// (1 = real time).
void SetTarnLoginTimeScale(double scale);

}  // namespace Kest::Client
