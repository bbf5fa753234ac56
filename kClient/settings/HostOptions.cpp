#include "kClient/settings/HostOptions.h"

#include <openssl/rand.h>

#include <algorithm>
#include <random>

#include "foundation/Base64.h"
#include "foundation/Logger.h"

namespace Kest::Client {
namespace {

constexpr size_t kTokenBytes = 16;
// The most of a refused port value a log line repeats.
constexpr size_t kShownPortBytes = 40;
constexpr uint64_t kUnsignedLongMax = 0xFFFFFFFFull;  // the 32-bit C library's unsigned long

enum class NumberStatus { kOk, kNoDigits, kOutOfRange };

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// strtoul (base 10) of a 32-bit C library: leading blanks, an optional sign
// (a "-" negates modulo 2^32), digits up to the first other character.
NumberStatus ParseUnsignedLong(std::string_view text, uint64_t& value) {
  size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digitsStart = i;
  bool overflow = false;
  uint64_t number = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (overflow) continue;
    number = number * 10 + static_cast<uint64_t>(text[i] - '0');
    if (number > kUnsignedLongMax) overflow = true;
  }
  if (i == digitsStart) return NumberStatus::kNoDigits;
  if (overflow) return NumberStatus::kOutOfRange;
  value = negative ? (kUnsignedLongMax + 1 - number) & kUnsignedLongMax : number;
  return NumberStatus::kOk;
}

}  // namespace

std::optional<uint16_t> ParseAppPort(std::string_view text) {
  if (text.empty()) {
    LogPrintf(kLogError, kLogDbg, "%s", "portString was empty.");
    return std::nullopt;
  }
  // The whole value is the port: "12ab" is not port 12, nor "0x50" port 0.
  const bool decimal = std::all_of(text.begin(), text.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
  uint64_t value = 0;
  switch (decimal ? ParseUnsignedLong(text, value) : NumberStatus::kNoDigits) {
    case NumberStatus::kNoDigits:
      LogPrintf(kLogError, kLogDbg, "%s", "std::stoul could not interpret portString.");
      return std::nullopt;
    case NumberStatus::kOutOfRange:
      LogPrintf(kLogError, kLogDbg, "%s", "std::stoul found portString to be out of range.");
      return std::nullopt;
    case NumberStatus::kOk:
      break;
  }
  if (value >= 65536) {
    LogPrintf(kLogError, kLogDbg, "%s", "deserialisedAppPort was too large.");
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::string MakeRandomToken() {
  unsigned char bytes[kTokenBytes];
  if (RAND_bytes(bytes, static_cast<int>(sizeof bytes)) != 1) {
    // The system's random source, when OpenSSL's generator fails.
    std::random_device device;
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  return Base64EncodeUnpadded(bytes, sizeof bytes);
}

HostOptions ParseHostOptions(std::span<const std::string> arguments) {
  HostOptions options;
  for (const std::string& argument : arguments) {
    const size_t equals = argument.find('=');
    if (equals != std::string::npos) {
      const std::string_view name(argument.data(), equals);
      const std::string_view value = std::string_view(argument).substr(equals + 1);
      if (name == kAppPortOption) {
        options.portGiven = true;
        options.port = ParseAppPort(value);
        options.refusedPort.reset();
        if (!options.port) {
          options.refusedPort = std::string(value);
          // The lines above name the parser's variable; this one the option,
          // with the start of a long value.
          const bool cut = value.size() > kShownPortBytes;
          LogPrintf(kLogError, kLogDbg, "Ignoring %s=%.*s%s: not a port from 0 to 65535",
                    kAppPortOption, static_cast<int>(cut ? kShownPortBytes : value.size()),
                    value.data(), cut ? "..." : "");
        }
      } else if (name == kSchedulerStackSizeOption) {
        uint64_t size = 0;
        // A value that is no number, 0, or beyond 32 bits leaves the size.
        if (ParseUnsignedLong(value, size) == NumberStatus::kOk && size != 0)
          options.schedulerStackSize = static_cast<uint32_t>(size);
      } else if (name == kAppListenAddressOption) {
        options.listenAddress = std::string(value);
      } else if (name == kRemotingAuthTokenOption) {
        options.authToken = std::string(value);
      } else {
        options.unhandled.push_back(argument);
      }
      continue;
    }
    if (argument == kAutoKillOption) {
      options.autoKill = true;
    } else if (argument == kColdDylibCacheOption) {
      options.coldDylibCache = true;
    } else if (argument == kAllowMultipleClientsOption) {
      options.allowMultipleClients = true;
    } else {
      options.unhandled.push_back(argument);
    }
  }
  return options;
}

}  // namespace Kest::Client
