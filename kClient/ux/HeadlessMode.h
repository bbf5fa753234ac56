// The process-wide headless flag: set once by the start-up when "--headless"
// is given and never cleared; code that would show user interface reads it.
// Any thread.
#pragma once

namespace Kest::Client {

void SetHeadlessMode();
bool IsHeadlessMode();

}  // namespace Kest::Client
