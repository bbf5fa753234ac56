/*
 * Looks options up in the caller's argument list and prepares that list for the start-up log. A
 * lookup puts the asked name into its dashed form and scans from the front, so the first match
 * wins. On the way to the log each argument is redacted, then escaped, and the lines go out as one
 * message. No state is kept between calls.
 */
#include "foundation/CommandLineOptions.h"

#include "foundation/JsonEscape.h"
#include "foundation/Logger.h"
#include "foundation/Process.h"
#include "foundation/StringUtil.h"

namespace Kest {
namespace {

// Options whose values are credentials: never logged in the clear.
constexpr std::string_view kSecretOptions[] = {"--remoting-auth-token"};
constexpr std::string_view kSecretOptionPrefixes[] = {"--login."};

// Expects the dashed name without its "=value" part. "--login.user" is secret through the prefix,
// while "--login" is not, because the prefix includes the dot.
bool IsSecretOption(std::string_view name) {
  for (std::string_view secret : kSecretOptions) {
    if (name == secret) return true;
  }
  for (std::string_view prefix : kSecretOptionPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// Module paths are read into a buffer of this many characters.
constexpr uint32_t kPathBufferSize = 260;

}  // namespace

std::string NormalizeOptionName(std::string_view name) {
  // StartsWith takes C strings and a string_view need not end in a null, so the text is copied
  // first.
  std::string text(name);
  if (StartsWith(text.c_str(), "--")) return text;
  return "--" + text;
}

bool HasOption(std::string_view name, std::span<const std::string> arguments) {
  std::string flag = NormalizeOptionName(name);
  for (const std::string& argument : arguments) {
    if (argument == flag) return true;
  }
  return false;
}

std::optional<std::string> GetOptionValue(std::string_view name,
                                          std::span<const std::string> arguments) {
  // The "=" belongs to the key, so asking for "port" does not match "--portable=1". The key
  // "--port=" has 7 characters, and "--port=80" gives substr(7), which is "80".
  std::string key = NormalizeOptionName(name) + "=";
  for (const std::string& argument : arguments) {
    if (StartsWith(argument.c_str(), key.c_str())) return argument.substr(key.size());
  }
  return std::nullopt;
}

std::string RedactExternalPluginDefinition(std::string_view definition) {
  const size_t first = definition.find(':');
  if (first == std::string_view::npos) return std::string(definition);
  std::string redacted(definition.substr(0, first));
  redacted += ":<redacted>";
  const size_t second = definition.find(':', first + 1);
  // The tail starts at the second colon itself: in "a:b:c" the colons are at 1 and 3, so ":c" is
  // appended.
  if (second != std::string_view::npos) redacted += definition.substr(second);
  return redacted;
}

std::string RedactOptionForLog(std::string_view argument) {
  size_t equals = argument.find('=');
  if (equals == std::string_view::npos) return std::string(argument);
  const std::string_view name = argument.substr(0, equals);
  if (name == "--external-plugins") {
    std::string redacted(argument.substr(0, equals + 1));
    std::string_view rest = argument.substr(equals + 1);
    for (;;) {
      const size_t end = rest.find(';');
      // For the last definition end is npos and substr takes all that remains, so it is redacted
      // before the loop stops.
      redacted += RedactExternalPluginDefinition(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      redacted += ';';
      rest = rest.substr(end + 1);
    }
    return redacted;
  }
  if (!IsSecretOption(name)) return std::string(argument);
  return std::string(argument.substr(0, equals + 1)) + "<redacted>";
}

void LogCurrentProcessPath() {
  char path[kPathBufferSize] = {};
  if (!GetCurrentProcessImagePath(sizeof path, path)) {
    path[0] = '\0';
    LogPrintf(kLogError, kLogDbg, "Failed to get the current process path.");
  }
  LogPrintf(kLogOkay, kLogGen, "Current process: \"%s\"", path);
}

void LogStartupDirectories(const std::string& initialDirectory,
                           const std::string& currentDirectory,
                           std::span<const std::string> arguments) {
  LogPrintf(kLogOkay, kLogGen, "Initial working directory: \"%s\"",
            initialDirectory.c_str());
  if (currentDirectory != initialDirectory) {
    LogPrintf(kLogOkay, kLogGen, "Working directory changed to \"%s\"",
              currentDirectory.c_str());
  }
  LogCurrentProcessPath();
  std::string lines;
  for (const std::string& argument : arguments) {
    lines += '\t';
    // Redaction comes first because it looks for separators in the raw text. Escaping afterwards
    // keeps a line break inside an argument from starting a log line of its own.
    lines += EscapeControlCharacters(RedactOptionForLog(argument));
    lines += '\n';
  }
  LogPrintf(kLogOkay, kLogGen, "Command line arguments:\n%s", lines.c_str());
}

}  // namespace Kest
