#include "remoting/server/RestErrorAnswer.h"

namespace Kest {

BindingProperty MakeErrorAnswer(int32_t status, std::string_view errorCode,
                                std::string_view message) {
  BindingProperty answer;
  answer["httpStatus"] = static_cast<int64_t>(status);
  answer["errorCode"] = errorCode;
  answer["message"] = message;
  return answer;
}

}  // namespace Kest
