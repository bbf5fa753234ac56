// The server's built-in enumerations of serialisation and help formats; their
// codes travel in requests, subscriptions and the "$builtin" functions.
#pragma once

#include <cstdint>

#include "remoting/binding/StaticType.h"

namespace Kest {

// Response and event format. 0 means plain text in a request and "the
// transport's default" in a subscription.
enum class RemotingSerializedFormat : int32_t {
  None = 0,
  JSON = 1,
  YAML = 2,
  MsgPack = 3,
};

enum class RemotingHelpFormat : int32_t {
  Full = 1,
  Epytext = 2,
  Brief = 4,
  Console = 5,
};

template <>
struct StaticTypeId<RemotingSerializedFormat> {
  static constexpr uint32_t kId = StaticTypeIds::kRemotingSerializedFormat;
};

template <>
struct StaticTypeId<RemotingHelpFormat> {
  static constexpr uint32_t kId = StaticTypeIds::kRemotingHelpFormat;
};

}  // namespace Kest
