// Command-line options and the start-up log of the command line.
//
// Flags are written "--name", valued options "--name=value". Every reader of
// an option asks with the bare or the dashed name through HasOption or
// GetOptionValue, so the dash rule lives here. Plain functions over the
// caller's argument list: safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Kest {

// `name` unchanged when it begins with "--", otherwise "--" + name.
std::string NormalizeOptionName(std::string_view name);

// True when one argument equals the normalised name exactly (case-sensitive);
// "--name=value" does not count as the flag.
bool HasOption(std::string_view name, std::span<const std::string> arguments);

// The text after "--name=" of the first argument that begins with it
// (possibly empty, possibly holding further "="); nothing when no argument
// does. A bare flag gives nothing.
std::optional<std::string> GetOptionValue(std::string_view name,
                                          std::span<const std::string> arguments);

// `argument` as it may be written to a log: the value of a secret option
// ("--remoting-auth-token" and every "--login.*") becomes "<redacted>", each
// ";"-separated definition of "--external-plugins" is written through
// RedactExternalPluginDefinition, everything else is returned as given.
std::string RedactOptionForLog(std::string_view argument);

// An external plugin definition "name:password:uri" as it may be logged:
// "name:<redacted>:uri"; without a second colon "name:<redacted>"; a text
// without a colon is returned as given.
std::string RedactExternalPluginDefinition(std::string_view definition);

// Logs "Current process: \"<path>\"" at OKAY in GEN, after an ERROR line in
// DBG when the path cannot be read (the path is then empty).
void LogCurrentProcessPath();

// Logs at OKAY in GEN: the initial working directory, the current one when it
// differs, the process path, and "Command line arguments:" with one
// tab-indented line per argument (secret option values redacted, control
// characters escaped).
void LogStartupDirectories(const std::string& initialDirectory,
                           const std::string& currentDirectory,
                           std::span<const std::string> arguments);

}  // namespace Kest
