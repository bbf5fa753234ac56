/*
 * Builds the error structure and the message text that the REST transports send back; both
 * functions depend on nothing but their arguments.
 */
#include "remoting/server/RestErrorAnswer.h"

namespace Kest {

BindingProperty MakeErrorAnswer(int32_t status, std::string_view errorCode,
                                std::string_view message) {
  BindingProperty answer;
  // Widened first, so the member is stored as a signed 64-bit integer.
  answer["httpStatus"] = static_cast<int64_t>(status);
  answer["errorCode"] = errorCode;
  answer["message"] = message;
  return answer;
}

std::string RequestTooLargeMessage(uint32_t bound) {
  return "Content length is too large: a request takes at most " + std::to_string(bound) +
         " bytes (over HTTP/1.1 its head and body together); send a smaller body";
}

}  // namespace Kest
