// The one-time move of a legacy installation into the install root: the
// release the client runs from is moved file by file out of
// <root>/KUPS/projects/vantor_client*/ into the root, the managed files
// follow, everything else under those project folders is deleted, a
// telemetry record reports the counts and the self-update then brings the
// root to the newest release.
//
// The object is itself the patcher's file system, confined to the install
// root, so tests replace single operations to inject failures. One object
// per run, on the main thread; windowed runs do the work on one task thread
// while the main thread pumps the window.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/Failure.h"
#include "kClient/update/RepairUI.h"
#include "patcher/base/PosixFileSystem.h"

#include "kClient/update/ClientPatcher.h"

namespace Kest::Client {

// The record the migration sends (the sender adds its prefix).
inline constexpr const char* kMigrationEvent = "kups__patcher_operation";

class ClientMigration : public WindowsFileSystem {
 public:
  // Receives every progress record (the task thread in a windowed run).
  using ProgressSink = std::function<void(const RepairUI::RepairProgress&)>;
  // The self-update that follows a successful migration.
  using SelfUpdate = std::function<Failure()>;

  struct Counters {
    uint32_t totalFiles = 0;
    uint32_t migratedFiles = 0;
    uint32_t inUseFiles = 0;
    uint32_t deletedFiles = 0;
    uint32_t totalDirectories = 0;
    uint32_t deletedDirectories = 0;
    uint64_t totalBytes = 0;
    uint64_t migratedBytes = 0;
  };

  // The context's settings (required) and telemetry (null: no record) are
  // borrowed and outlive the object. The working and source directories are
  // made absolute and normal. `selfUpdate` null: none follows.
  ClientMigration(const ClientPatcherContext& context, const std::string& sourceDeployDirectory,
                  SelfUpdate selfUpdate);

  // Run, the telemetry record (also after a failure), then the self-update;
  // none on success.
  Failure RunAndReport();
  // The install-root check, the lock, the window and Migrate; on success
  // install.patcher.client_migrated is set and saved.
  Failure Run();
  // The scan and the three steps; stops only for a listing failure of
  // KUPS/projects or a cancellation. Both arguments may be null.
  Failure Migrate(const ProgressSink* sink, CancellationToken* token);

  const Counters& GetCounters() const { return counters_; }
  const std::string& InstallRoot() const { return installRoot_; }
  const std::string& SourceDeployDirectory() const { return source_; }
  // The failure of the install-root rule; none when the root is usable.
  const Failure& InstallRootFailure() const { return rootFailure_; }

 private:
  using EntryLists = std::map<std::string, std::vector<DirectoryEntry>>;

  // The install root and the rule's failure, settled before the base.
  struct RootChoice {
    std::string workingDirectory;
    std::string root;
    Failure failure;
  };
  static RootChoice ChooseInstallRoot(const std::string& workingDirectory);
  ClientMigration(const ClientPatcherContext& context, RootChoice choice,
                  const std::string& sourceDeployDirectory, SelfUpdate selfUpdate);

  Failure MigrateFiles(const std::string& projectFolder,
                       const std::vector<DirectoryEntry>& entries, size_t partsToDrop);
  Failure DeleteFiles();
  Failure RemoveDirectories();
  // One more item done, reported to the sink.
  void Step();
  bool Cancelled() const { return token_ != nullptr && token_->IsCancelled(); }
  Failure RunWindowed();

  IInstallSettings& settings_;
  TelemetryEventContext* telemetry_;
  const bool headless_;
  const std::vector<std::string> arguments_;
  const std::string applicationName_;
  const std::string workingDirectory_;
  const std::string source_;
  const std::string installRoot_;
  Failure rootFailure_;
  SelfUpdate selfUpdate_;
  Counters counters_;

  // The scan's work lists.
  EntryLists migrationLists_;
  EntryLists managedLists_;
  std::vector<std::string> deletionList_;
  std::vector<std::string> directoryList_;

  // The running Migrate's sink, flag and progress.
  const ProgressSink* sink_ = nullptr;
  CancellationToken* token_ = nullptr;
  RepairUI::RepairProgress progress_;
};

// Whether `path` is `directory` or lies beneath it (whole components only);
// both normal and absolute.
bool IsAtOrBelow(const std::string& path, const std::string& directory);

}  // namespace Kest::Client
