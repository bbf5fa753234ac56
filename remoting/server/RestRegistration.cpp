/*
 * Resolves the registered return type behind a route's function and picks the context its handler
 * may receive.
 */
#include "remoting/server/RestRegistration.h"

namespace Kest {

const StaticType* RestFunctionBinding::GetReturnStaticType() const {
  if (route_ == nullptr || route_->function == nullptr) return nullptr;
  const TypeDescription* type = route_->function->returnType.type;
  return type != nullptr ? type->staticType : nullptr;
}

RemotingRequestContext* ContextForBinding(const RestFunctionBinding& binding,
                                          RemotingRequestContext* context,
                                          uint32_t contextTypeId) {
  // Invoke casts the context pointer without a check, so a type the handler does not accept must
  // become null here.
  const uint32_t accepted = binding.GetContextType().id;
  if (accepted == CallContextStaticType().id || accepted == contextTypeId) return context;
  return nullptr;
}

}  // namespace Kest
