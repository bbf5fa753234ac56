// Text conversions of the legacy patcher. Plain functions; any thread.
#pragma once

#include <string>

namespace Kest::KUPS::Common::StringHelper {

// UTF-8 to UTF-16. Each invalid UTF-8 sequence becomes U+FFFD and the call
// goes on, so the result is true for any input; an empty input gives true
// and an empty output. False, logged and with an empty output, only when the
// output cannot be made (no memory, an input too long to count).
bool ConvertToWide(const std::string& text, std::u16string& wide);

}  // namespace Kest::KUPS::Common::StringHelper
