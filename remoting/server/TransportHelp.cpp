// The base help of a transport. The help generator gives the texts; until it
// is linked in, help requests fail plainly.
#include "remoting/server/RemotingTransport.h"

namespace Kest {

RemotingResult RemotingTransport::GetHelp(std::string_view name, std::optional<int32_t> format) {
  RemotingResult result;
  result.SetError("Help is not available");
  result.http.status = 501;
  return result;
}

}  // namespace Kest
