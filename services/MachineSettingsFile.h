// MachineSettingsFile: the small key and value text file "machine.cfg".
// Each line holds a key, " = " and a value. Keys compare without regard to
// ASCII letter case. Not synchronised: one thread at a time.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace Kest {

// Byte order after ASCII upper-case letters are turned into lower case.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

class MachineSettingsFile {
 public:
  using Values = std::map<std::string, std::string, CaseInsensitiveLess>;

  explicit MachineSettingsFile(std::string path) : path_(std::move(path)) {}

  // Reads the file's lines into the values (later lines replace earlier ones
  // of the same key). Lines starting with ':', ';', '/' or '#' are skipped;
  // a line without '=' is logged and skipped. False, logged, when the file
  // does not exist or cannot be opened.
  bool Load();
  // Load's handling of the file's text, split at line feeds.
  void Parse(std::string_view content);
  // Writes every entry in key order to "<path>.<pid>.tmp", syncs and closes
  // it, renames it over the file and syncs the folder. False when there is
  // no path (logged) or a step fails (the last error says why; a failed
  // open is logged); before the rename, the old file stays as it was and
  // the temporary file is removed.
  bool Save() const;
  // Inserts or replaces; an existing entry keeps the letter case of its key.
  void Set(const std::string& key, const std::string& value);
  // The value of key in any letter case; null when absent.
  const std::string* Find(std::string_view key) const;

  const std::string& Path() const { return path_; }
  const Values& Entries() const { return values_; }

 private:
  std::string path_;
  Values values_;
};

}  // namespace Kest
