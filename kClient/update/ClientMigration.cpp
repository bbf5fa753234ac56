/*
 * Moves a client kept in project folders under KUPS/projects up to the install root, clears out
 * what remains there and then runs the self-update. RunAndReport calls Run, which takes the
 * process lock and starts Migrate either directly or behind a window; afterwards it sends the
 * telemetry and calls the update. Migrate first sorts the listed files into lists and only then
 * acts on them: moves, then deletions, then folders, because a folder can go only once it is
 * empty. A problem with a single file or folder is logged and skipped, while cancellation ends the
 * run with a failure.
 */
#include "kClient/update/ClientMigration.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "foundation/Logger.h"
#include "foundation/TelemetryEventContext.h"
#include "kClient/update/ClientPatcher.h"
#include "kClient/update/ClientMigrationRun.h"
#include "kClient/process/ProcessSingleton.h"
#include "patcher/base/FailureCode.h"
#include "patcher/base/Path.h"
#include "services/TelemetrySettings.h"

namespace Kest::Client {
namespace {

constexpr const char* kProjectsFolder = "KUPS/projects";
// Compared with the start of a folder's name, so "vantor_client_sln" matches too.
constexpr const char* kProjectPrefix = "vantor_client";
// The closing slash keeps a file named "managedfiles" or a folder "managedfiles2" from matching.
constexpr const char* kManagedFolder = "managedfiles/";
constexpr const char* kStage = "update";

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is changed, so a duration cannot come out
// negative.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Confined to the install root. The projects folder and a source folder
// in it are roots of their own, deepest first: paths beneath them (found
// by listings that follow no link) are walked from there, not from the
// install root.
PosixFileSystem::Options Confined(const std::string& root, const std::string& source) {
  PosixFileSystem::Options options;
  const std::string projects = Path::Join(root, kProjectsFolder);
  // With root "/r" and source "/r/KUPS/projects/p/releases/1/deploy" the list is source, projects,
  // root. A source outside the projects folder adds nothing, and one equal to it would only repeat
  // the next entry.
  if (IsAtOrBelow(source, projects) && source != projects) options.confinedRoots.push_back(source);
  options.confinedRoots.push_back(projects);
  options.confinedRoots.push_back(root);
  return options;
}

// The entry path without its first `parts` components; empty when nothing
// is left.
std::string DropParts(const std::string& path, size_t parts) {
  // "releases/1/deploy/bin/a.exe" without 3 parts is "bin/a.exe". "managedfiles/x" without 2 has
  // just one slash, so the second search fails and the result is empty.
  size_t start = 0;
  for (size_t i = 0; i < parts; ++i) {
    const size_t slash = path.find('/', start);
    if (slash == std::string::npos) return {};
    start = slash + 1;
  }
  return path.substr(start);
}

// For problems that cost one file or folder but not the run. Callers add the path as context
// first, so that the line says what was affected.
void Warn(Failure& failure) { LogPrintf(kLogWarn, kLogDbg, "Migration: %s", failure.GetMessage()); }

}  // namespace

// Compares text only, so both paths must be spelled the same way, which is why the constructor
// makes its paths absolute. The directory must not be empty, since its last character is read.
bool IsAtOrBelow(const std::string& path, const std::string& directory) {
  if (path.compare(0, directory.size(), directory) != 0) return false;
  if (path.size() == directory.size()) return true;
  // A common beginning is not enough: "/r/ab" starts with "/r/a" but has 'b' where the separator
  // should be. A directory that already ends in a slash, such as "/", has its separator inside the
  // matched part.
  return directory.back() == '/' || path[directory.size()] == '/';
}

// The install root of the patcher's rule; on its failure the working
// directory stands in (nothing runs then).
ClientMigration::RootChoice ClientMigration::ChooseInstallRoot(
    const std::string& workingDirectory) {
  RootChoice choice{Path::MakeAbsolute(workingDirectory), {}, {}};
  MaybeType<Failure, std::string> root = DetermineInstallRoot(choice.workingDirectory);
  if (root.IsFailure()) {
    // The base class needs a root to be constructed at all, so one is filled in even though Run
    // will return the stored failure.
    choice.root = choice.workingDirectory;
    choice.failure = std::move(root.GetFailure());
  } else {
    choice.root = std::move(root.GetValue());
  }
  return choice;
}

// The base class is initialized before the members and already needs the root. Delegating lets the
// root be determined once and then used for both.
ClientMigration::ClientMigration(const ClientPatcherContext& context,
                                 const std::string& sourceDeployDirectory, SelfUpdate selfUpdate)
    : ClientMigration(context, ChooseInstallRoot(context.workingDirectory), sourceDeployDirectory,
                      std::move(selfUpdate)) {}

// The order matters: Confined reads choice.root while the base is built, and only after that do
// the members move the strings out of choice. The settings pointer in the context must not be
// null, as it is dereferenced here.
ClientMigration::ClientMigration(const ClientPatcherContext& context, RootChoice choice,
                                 const std::string& sourceDeployDirectory, SelfUpdate selfUpdate)
    : WindowsFileSystem(Confined(choice.root, Path::MakeAbsolute(sourceDeployDirectory))),
      settings_(*context.settings),
      telemetry_(context.telemetry),
      headless_(context.headless),
      arguments_(context.arguments),
      applicationName_(context.applicationName),
      workingDirectory_(std::move(choice.workingDirectory)),
      source_(Path::MakeAbsolute(sourceDeployDirectory)),
      installRoot_(std::move(choice.root)),
      rootFailure_(std::move(choice.failure)),
      selfUpdate_(std::move(selfUpdate)) {}

Failure RunClientMigration(const ClientPatcherContext& context,
                           const std::string& sourceDeployDirectory) {
  // The callback holds the context by reference, which is enough because the migration object does
  // not outlive this call.
  ClientMigration migration(context, sourceDeployDirectory,
                            [&context] { return RunClientPatcher(context, false, ""); });
  return migration.RunAndReport();
}

Failure ClientMigration::RunAndReport() {
  // The measured time covers Run alone, including the wait for the window if there is one, but not
  // the self-update.
  const Clock::time_point start = Clock::now();
  Failure failure = Run();

  char duration[64];
  // 12.5 seconds become "12.500000". snprintf cuts off what does not fit in the buffer.
  std::snprintf(duration, sizeof duration, "%f", SecondsSince(start));
  const Counters& c = counters_;
  // Built for failed runs too. Any failure is recorded as "canceled", not just a cancellation, and
  // a run that stopped before the listing reports zero counts.
  TelemetryEventData record = {
      {"patcher", "chunking"},
      {"product_name", "vantor_client_sln"},
      {"success", failure.HasMessage() ? "canceled" : "success"},
      {"total_duration_secs", duration},
      {"total_files", std::to_string(c.totalFiles)},
      {"migrated_files", std::to_string(c.migratedFiles)},
      {"inuse_files", std::to_string(c.inUseFiles)},
      {"deleted_files", std::to_string(c.deletedFiles)},
      {"deleted_directories", std::to_string(c.deletedDirectories)},
      {"total_bytes", std::to_string(c.totalBytes)},
      {"migrated_bytes", std::to_string(c.migratedBytes)},
      {"operation_type", "migration"},
  };
  if (telemetry_ != nullptr) telemetry_->SendEvent(kMigrationEvent, record);
  if (failure.HasMessage()) return failure;

  // An empty callback is allowed and means that the migration is the whole job. The update is
  // reached only after a successful Run.
  if (!selfUpdate_) return Failure();
  Failure updated = selfUpdate_();
  if (updated.HasMessage()) updated.PrependContext("Error updating migrated client");
  return updated;
}

// The lock lives in this method, so it is already released when RunAndReport starts the
// self-update.
Failure ClientMigration::Run() {
  // The root rule's failure comes before anything is locked or written.
  if (rootFailure_.HasMessage()) return rootFailure_;
  // Released on every way out.
  std::unique_ptr<ProcessSingleton> lock =
      MakeProcessSingleton(installRoot_, applicationName_, 0, "", false, false, arguments_);
  if (lock == nullptr) return Failure("Another process is running");

  const Clock::time_point start = Clock::now();
  // Without a window there is neither a progress receiver nor a cancellation token, so code that
  // uses sink_ or token_ must cope with null.
  Failure failure = headless_ ? Migrate(nullptr, nullptr) : RunWindowed();
  if (failure.HasMessage()) return failure;

  LogPrintf(kLogOkay, kLogDbg, "Migration completed in %.1f secs", SecondsSince(start));
  // Set only after Migrate succeeded, so a cancelled run leaves the setting as it was. Files
  // skipped with a warning do not count as failure and do not hold it back.
  settings_.Root()["patcher"]["client_migrated"] = true;
  settings_.Save();
  return Failure();
}

Failure ClientMigration::RunWindowed() {
  return RepairUI::RunWithWindow(
      RepairUI::GetRepairWindow(settings_.GetLocale()),
      [this](const ProgressSink& sink, CancellationToken* token) { return Migrate(&sink, token); });
}

Failure ClientMigration::Migrate(const ProgressSink* sink, CancellationToken* token) {
  // Both pointers belong to the caller and are kept for the helper methods. In the windowed case
  // sink_ points to the callback's parameter, so it must not be used once Migrate has returned.
  sink_ = sink;
  token_ = token;
  progress_ = RepairUI::RepairProgress{0, 0, kStage};
  LogPrintf(kLogOkay, kLogDbg, "Starting KUPS client migration");
  if (sink_ != nullptr) (*sink_)(progress_);

  const std::string projects = Path::Join(installRoot_, kProjectsFolder);
  MaybeType<Failure, std::vector<DirectoryEntry>> listed = ListFiles(projects, true, false, token);
  // Without this listing there is nothing to work on, so the run fails. If a single project cannot
  // be listed, it is skipped below and none of its files are moved or deleted.
  if (listed.IsFailure()) return std::move(listed.GetFailure());

  for (const DirectoryEntry& project : listed.GetValue()) {
    // rfind with position 0 can match only at the start of the name, which makes it a prefix test.
    if (!project.isDirectory || project.path.rfind(kProjectPrefix, 0) != 0) continue;
    const std::string folder = Path::Join(projects, project.path);
    MaybeType<Failure, std::vector<DirectoryEntry>> files = ListFiles(folder, true, true, token);
    if (files.IsFailure()) continue;
    // The project folder is the key because entry paths are relative to it: MigrateFiles joins the
    // two again to find the source.
    std::vector<DirectoryEntry>& migrated = migrationLists_[folder];
    std::vector<DirectoryEntry>& managed = managedLists_[folder];
    for (DirectoryEntry& entry : files.GetValue()) {
      std::string path = Path::Join(folder, entry.path);
      if (entry.isDirectory) {
        directoryList_.push_back(std::move(path));
        ++counters_.totalDirectories;
        continue;
      }
      ++counters_.totalFiles;
      counters_.totalBytes += entry.size;
      // An entry with nothing left once its release or managed folders are
      // dropped would land on the install root itself: it is deleted.
      if (IsAtOrBelow(path, source_)) {
        // For the source folder "releases/1/deploy" the three parts dropped are exactly the way
        // down to it, so "releases/1/deploy/bin/a.exe" goes to "bin/a.exe" under the install root.
        if (!DropParts(entry.path, 3).empty()) {
          migrated.push_back(std::move(entry));
          continue;
        }
      } else if (entry.path.rfind(kManagedFolder, 0) == 0 && !DropParts(entry.path, 2).empty()) {
        // Two parts are dropped here: "managedfiles/x/data/b" goes to "data/b" under the install
        // root.
        managed.push_back(std::move(entry));
        continue;
      }
      // Reached by everything that has no place in the new layout, such as files of releases other
      // than the source.
      deletionList_.push_back(std::move(path));
    }
    // The project folder is not an entry of its own listing, so it is added here to be removed as
    // well.
    directoryList_.push_back(folder);
    progress_.total += migrated.size() + managed.size();
  }
  // The deletion and folder lists span all projects, so they are added once after the loop. The
  // total then equals the number of Step calls in a complete run.
  progress_.total += deletionList_.size() + directoryList_.size();

  for (const auto& [folder, entries] : migrationLists_) {
    Failure failure = MigrateFiles(folder, entries, 3);
    if (failure.HasMessage()) return failure;
  }
  // Managed files come after release files, so where both map to the same target the managed one
  // takes its place.
  for (const auto& [folder, entries] : managedLists_) {
    Failure failure = MigrateFiles(folder, entries, 2);
    if (failure.HasMessage()) return failure;
  }
  Failure failure = DeleteFiles();
  if (failure.HasMessage()) return failure;
  return RemoveDirectories();
}

// Called before the work on an item, so skipped and failed items count as done and the progress
// can still reach its total.
void ClientMigration::Step() {
  ++progress_.done;
  if (sink_ != nullptr) (*sink_)(progress_);
}

// Moves each entry to the install root, replacing a file that stands there. Failures of single
// files are warnings, and the only failure returned is cancellation.
Failure ClientMigration::MigrateFiles(const std::string& projectFolder,
                                      const std::vector<DirectoryEntry>& entries,
                                      size_t partsToDrop) {
  std::string lastParent;
  bool freshParent = false;
  for (const DirectoryEntry& entry : entries) {
    // Checked between files, so a replacement that has begun is carried through before the run
    // stops.
    if (Cancelled()) return MakeCancelledFailure();
    const std::string target = Path::Join(installRoot_, DropParts(entry.path, partsToDrop));
    const std::string source = Path::Join(projectFolder, entry.path);
    LogPrintf(kLogOkay, kLogDbg, "Migration: Migrating file %s -> %s", source.c_str(),
              target.c_str());
    Step();

    // Files of one folder come together: its parent is made once.
    std::string parent = Path::GetParent(target);
    if (parent != lastParent) {
      // Asked before the folder is created, since afterwards the answer would no longer tell
      // whether this run made it.
      MaybeType<Failure, bool> existed = Exists(parent);
      MaybeType<Failure, void> created = CreateDirectories(parent);
      if (created.IsFailure()) {
        Warn(created.GetFailure().AddContext("Error creating directory {path}", parent));
        // The file is still tried. Forgetting the parent makes the next file in the same folder
        // attempt the creation again.
        lastParent.clear();
        freshParent = false;
      } else {
        lastParent = std::move(parent);
        // If the check itself failed, the folder counts as an old one, and the removal of an
        // earlier file is attempted.
        freshParent = !existed.IsFailure() && !existed.GetValue();
      }
    }
    // A folder this run has just made holds no earlier file to delete (a
    // second entry for the same target is replaced by the move).
    MaybeType<Failure, void> removed;
    if (!freshParent) removed = RemoveFile(target);
    if (!freshParent && removed.IsFailure()) {
      // A folder standing at the target (the user's Config/ against a file
      // "Config") is neither deleted nor renamed: the file stays behind.
      MaybeType<Failure, DirectoryEntry> standing = GetEntry(target);
      // If the entry cannot be read, it is not taken for a folder and the rename below is tried.
      if (!standing.IsFailure() && standing.GetValue().isDirectory) {
        Failure failure(FailureCode::AccessDenied, "A directory stands at the target");
        Warn(failure.AddContext("Error migrating file {filename}", source));
        continue;
      }
      // A file that cannot be deleted because it is in use can often still be renamed. That frees
      // its name for the new file: "a.dll" makes way as "a.dll~".
      const std::string renamed = target + "~";
      LogPrintf(kLogOkay, kLogDbg, "Migration: Renaming in-use file %s -> %s~", target.c_str(),
                target.c_str());
      // Counts attempts, so a file whose rename fails is included.
      ++counters_.inUseFiles;
      MaybeType<Failure, void> moved = Move(target, renamed);
      if (moved.IsFailure()) {
        Warn(moved.GetFailure().AddContext("Error renaming file {filename}", target));
        continue;
      }
    }
    MaybeType<Failure, void> moved = Move(source, target);
    if (moved.IsFailure()) {
      Warn(moved.GetFailure().AddContext("Error migrating file {filename}", source));
      // The source stays where it is, so its folder will not be empty later and stays too.
      continue;
    }
    ++counters_.migratedFiles;
    counters_.migratedBytes += entry.size;
  }
  return Failure();
}

// Runs after the moves and before the folders are removed. A file that cannot be deleted is left
// in place and keeps its folder from being removed.
Failure ClientMigration::DeleteFiles() {
  for (const std::string& path : deletionList_) {
    if (Cancelled()) return MakeCancelledFailure();
    LogPrintf(kLogOkay, kLogDbg, "Migration: Removing file %s", path.c_str());
    Step();
    MaybeType<Failure, void> removed = RemoveFile(path);
    if (removed.IsFailure()) {
      Warn(removed.GetFailure().AddContext("Error removing file {filename}", path));
      continue;
    }
    ++counters_.deletedFiles;
  }
  return Failure();
}

Failure ClientMigration::RemoveDirectories() {
  // Descending order: a folder comes after everything inside it.
  std::sort(directoryList_.begin(), directoryList_.end(), std::greater<>());
  for (const std::string& path : directoryList_) {
    if (Cancelled()) return MakeCancelledFailure();
    LogPrintf(kLogOkay, kLogDbg, "Migration: Removing directory %s", path.c_str());
    Step();
    // The working directory and its parents stay: the updated client is
    // started there.
    if (IsAtOrBelow(workingDirectory_, path)) {
      Failure failure(FailureCode::AccessDenied, "The working directory lies in it");
      Warn(failure.AddContext("Error removing directory {filename}", path));
      continue;
    }
    // Removes nothing but empty folders, so a file that an earlier step had to leave behind is not
    // lost with its folder.
    MaybeType<Failure, void> removed = RemoveEmptyDirectory(path);
    if (removed.IsFailure()) {
      Warn(removed.GetFailure().AddContext("Error removing directory {filename}", path));
      continue;
    }
    ++counters_.deletedDirectories;
  }
  return Failure();
}

}  // namespace Kest::Client
