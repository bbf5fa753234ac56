// SettingsFile: a key and value file of the legacy installation (its name
// ends in ".cfg"), read only.
//
// One entry per line: "key = value". White space at both ends of a line, a
// key and a value is dropped (so CR LF reads like LF); empty lines and lines
// starting with ':', ';', '/' or '#' are skipped; the key is the text before
// the first '=' (it may be empty), the value all after it. A line without
// '=' is logged and skipped. Keys compare without regard to ASCII case; a
// key given again replaces the value and keeps its first spelling.
//
// Loaded once, then only read: concurrent Get calls are safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "KUPS/Common/LessNoCase.h"
#include "KUPS/Common/Result.h"

namespace Kest::KUPS::Common {

class SettingsFile {
 public:
  using Values = std::map<std::string, std::string, LessNoCase>;

  SettingsFile(std::string baseFolder, std::string fileName)
      : baseFolder_(std::move(baseFolder)), fileName_(std::move(fileName)) {}

  // A loaded file, or null when Load fails (logged there).
  static std::unique_ptr<SettingsFile> Create(const std::string& baseFolder,
                                              const std::string& fileName);

  // Resolves the path on the first call: "kups/system/<name>" under the
  // current folder when something is there, else "<base>/system/<name>".
  // E_FAIL when nothing is at the path; the last error's result when it
  // cannot be opened (a folder is refused as access denied). Bad lines are
  // logged and skipped; they never fail the load.
  HRESULT Load();

  // The value of key in any letter case; "" when absent.
  std::string Get(const std::string& key) const;

  // Applies the line syntax to text (split at line feeds).
  void Parse(std::string_view text);

  const std::string& ResolvedPath() const { return resolvedPath_; }
  const Values& Entries() const { return values_; }

 private:
  std::string baseFolder_;
  std::string fileName_;
  std::string resolvedPath_;  // empty until the first Load
  Values values_;
};

}  // namespace Kest::KUPS::Common
