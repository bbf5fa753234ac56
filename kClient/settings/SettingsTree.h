// Helpers over settings trees: locale spelling, reading a value at a path and
// writing the install settings file. Plain functions; a tree belongs to one
// thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "foundation/Failure.h"
#include "remoting/binding/BindingProperty.h"

namespace Kest::Client {

// A 5-character locale with characters 1-2 lower-cased and 4-5 upper-cased
// (the separator kept): en_us -> en_US. Any other length is returned as it
// is after the ERROR line "Invalid locale specified, '<locale>'".
std::string NormaliseLocale(const std::string& locale);

// A copy of the value reached from tree by the "/"-separated member names of
// path; a missing member (or a node that is no structure) yields the empty
// value and the walk goes on from there.
BindingProperty GetValueAtPath(const BindingProperty& tree, const std::string& path);

// The text of a settings file holding tree: YAML, indent 4, CR LF, no "---".
// The writer's failure (WriteYamlText) when the tree cannot be written: a
// text or member name in it that is not UTF-8 (a YAML file must be UTF-8).
MaybeType<Failure, std::string> SettingsFileText(const BindingProperty& tree);

// Removes the temporary files that saves of path by processes no longer
// running left beside it ("<path>.<pid>.<n>.tmp", the kill of a save).
// Files of running processes stay.
void RemoveDeadSaveFiles(const std::string& path);

// The largest settings file read: system.yaml and the install settings take
// a few KiB, and the host writes no install settings past
// kMaxInstallSettingsFileBytes, the same 4 MiB.
inline constexpr size_t kMaxSettingsFileBytes = size_t{4} << 20;
// The largest tree one is read into: a file the host writes makes at most
// about ten times its bytes (42 MiB of empty maps); 4 MiB of YAML in flow
// style would make 140 MiB.
inline constexpr size_t kMaxSettingsTreeBytes = size_t{64} << 20;

// What reading a settings file found.
struct SettingsFileRead {
  enum class Outcome {
    kRead,        // value holds the file's tree
    kMissing,     // no file at the path
    kDamaged,     // read whole, but it does not parse: reason is the reader's message;
                  // or larger than kMaxSettingsFileBytes
                  // ("The file <path> passes its bound of <bytes> bytes.")
    kUnreadable,  // there but cannot be opened or read: reason names the file and why
  };
  Outcome outcome = Outcome::kMissing;
  BindingProperty value;
  std::string reason;
};

// Reads and parses the settings file at path. An open or read error other
// than a missing file is kUnreadable, "Couldn't open file: <path>: <system's
// reason>" or "Couldn't read file: <path>: <system's reason>" (a folder at
// path: "Is a directory").
SettingsFileRead ReadSettingsFile(const std::string& path);

// Moves the settings file at path, which does not parse (reason: the
// reader's message), to "<path>.unreadable" (replacing an older one), so
// that the defaults saved in its place destroy nothing, and logs one WARN
// line saying so. When it cannot be moved: false, and the reason ("Couldn't
// move <path> to <path>.unreadable: <system's reason>") in `why`; nothing
// is logged then.
bool SetAsideUnreadableSettings(const std::string& path, const std::string& reason,
                                std::string& why);

// Writes tree's SettingsFileText to path, creating its folders. The text goes
// to a new file in the same folder (with the mode of the file it replaces),
// reaches the disk and is then renamed over path, so a crash or a full disk
// leaves the old file whole. False, after the ERROR line "Failed to save
// settings file: \"<path>\" - <reason>.", when any step fails (a tree that
// cannot be written included, with the writer's reason); a file that cannot
// be made or written is "Couldn't open file: <path>: <system's reason>" or
// "Couldn't write file: <path>: <system's reason>". False too when the
// folder cannot be synced after the rename (as WriteSettingsText says).
bool WriteSettingsFile(const BindingProperty& tree, const std::string& path);

// The code of WriteSettingsText's failure when the file was replaced but its
// folder could not be synced after the rename: the new text is in place, but
// may not survive a power cut.
inline constexpr int32_t kSettingsSaveNotDurable = 2;

// WriteSettingsFile with the text already made; the failure (its reason,
// logged as above) or none. A folder that cannot be synced after the rename
// is the failure kSettingsSaveNotDurable ("Couldn't sync folder: <folder>:
// <system's reason>"), after the ERROR line "The settings file \"<path>\" was
// saved, but may not survive a power cut - <reason>."
Failure WriteSettingsText(const MaybeType<Failure, std::string>& text, const std::string& path);

}  // namespace Kest::Client
