// The host's own command-line options ("--app-port", "--app-listen-address",
// "--remoting-auth-token", "--scheduler-stack-size", "--auto-kill",
// "--cold-dylib-cache", "--allow-multiple-clients"), read once from the
// argument vector before the run depends on them, and the parser of the port
// option. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Kest::Client {

inline constexpr const char* kAppPortOption = "--app-port";
inline constexpr const char* kAppListenAddressOption = "--app-listen-address";
inline constexpr const char* kRemotingAuthTokenOption = "--remoting-auth-token";
inline constexpr const char* kSchedulerStackSizeOption = "--scheduler-stack-size";
inline constexpr const char* kAutoKillOption = "--auto-kill";
inline constexpr const char* kColdDylibCacheOption = "--cold-dylib-cache";
inline constexpr const char* kAllowMultipleClientsOption = "--allow-multiple-clients";
inline constexpr const char* kHeadlessOption = "--headless";

// What the options set; unset fields leave the host's values as they are.
struct HostOptions {
  // Set by "--app-port" (unset again by a later value that is no port).
  std::optional<uint16_t> port;
  bool portGiven = false;
  // The last "--app-port" value when it was no port (the host then takes a
  // port the system picks); empty otherwise.
  std::optional<std::string> refusedPort;
  // Non-zero "--scheduler-stack-size" values.
  std::optional<uint32_t> schedulerStackSize;
  std::optional<std::string> listenAddress;
  // The last "--remoting-auth-token" value; empty when none or empty.
  std::string authToken;
  bool autoKill = false;
  bool coldDylibCache = false;
  bool allowMultipleClients = false;
  // Everything not consumed, in order.
  std::vector<std::string> unhandled;
};

// Reads the arguments in order; a later occurrence wins. Names compare
// exactly: valued options as the text before the first "=", flags as the
// whole argument.
HostOptions ParseHostOptions(std::span<const std::string> arguments);

// An unpadded base64url text of 16 random bytes (22 characters).
std::string MakeRandomToken();

// The port of "--app-port": the whole value is decimal digits, from 0 to
// 65535. Logs at ERROR and returns none for "portString was empty.",
// "std::stoul could not interpret portString." (any character that is no
// digit: a blank, a sign, "12ab", "0x50"), "std::stoul found portString to
// be out of range." (past 32 bits) and "deserialisedAppPort was too large."
// (65536 and above).
std::optional<uint16_t> ParseAppPort(std::string_view text);

}  // namespace Kest::Client
