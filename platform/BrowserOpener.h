// Opening a URL in the user's default browser, standing in for the shell's
// "open" verb.
//
// The opener is a program run with the URL as its one argument (an argument
// vector, never a shell): the one set with SetBrowserOpener, else the one
// the environment variable KEST_BROWSER_OPENER names, else "xdg-open"
// looked up on PATH. Each attempt is also recorded on the UI recording
// channel as {"kind":"browser","action":"open"}. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace Kest::Platform {

// Replaces the opener program (a path, or a name looked up on PATH); empty
// goes back to the environment's or the default.
void SetBrowserOpener(std::string program);

// The opener program that OpenUrlInBrowser would run.
std::string BrowserOpener();

// Starts the opener with `url` and does not wait for it. Returns a value
// above 32 when it was started, else the Win32 error of the failed start
// (2 when the program does not exist, 5 when it cannot be run).
int OpenUrlInBrowser(std::string_view url);

}  // namespace Kest::Platform
