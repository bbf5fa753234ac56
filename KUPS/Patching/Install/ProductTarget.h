// The product descriptor of the legacy patcher's operations: which project or
// solution is installed, from which server and into which local tree, and the
// per-call context every operation carries. Plain values; one thread at a
// time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "KUPS/Common/Failure.h"
#include "KUPS/Common/HTTPConnection.h"
#include "KUPS/Common/RepositoryPaths.h"
#include "KUPS/Common/Version.h"

namespace Kest::KUPS::Patching {

class IRemoteFileServer;
class AutoUpdateProgress;

// The server and installation part of a descriptor, copied as a unit (the
// headers are shared).
struct ProductLocation {
  std::string hostname;        // host, optionally ":port"
  std::string remote_path;     // base path on the server: root 0
  std::string install_folder;  // folder of the installation
  std::string kups_root;       // install folder + "KUPS": root 1
  std::string region;
  std::string locale;          // also the solution configuration to install
  bool use_tls = false;
  std::shared_ptr<Common::HTTPHeaders> headers;  // may be empty
};

// A location and the project or solution in it, with the paths built from
// them.
struct ProductDescriptor : ProductLocation {
  static constexpr int kRemoteRoot = 0;
  static constexpr int kLocalRoot = 1;

  std::string id;  // name of the project or solution
  int32_t type = 0;  // 0 project, 1 solution
  bool copy_to_solution = false;

  // remote_path (0) or kups_root (1). An empty root is reported (not fatal)
  // and returned; any other index ends the process.
  const std::string& GetRoot(int root) const;
  // <root>/<projects|solutions>/<id>/releases/
  std::string GetReleasesPath(int root) const;
  // Releases path + "<a.b.c.d>/".
  std::string GetReleasePath(int root, uint32_t version) const;
  // Release path + "S_OK".
  std::string GetOkFilePath(int root, uint32_t version) const;
  // Release path + "deploy/".
  std::string GetDeployPath(int root, uint32_t version) const;
  // Releases path + "releaselisting_<region>", or "releaselisting" without
  // a region.
  std::string GetReleaseListingPath(int root) const;
  // Releases path + "<target>/patchmanifests/<source>.patchmanifest" on root 0.
  std::string GetPatchManifestPath(uint32_t targetVersion, uint32_t sourceVersion) const;

  Common::ProductKind Kind() const { return static_cast<Common::ProductKind>(type); }
};

// The descriptor every entry point takes (from a "PatcherComponentResource"
// entry of system.yaml).
struct ProductTarget : ProductDescriptor {
  static constexpr int32_t kHistoryNone = 0;  // update in place
  static constexpr int32_t kHistoryKeep = 1;  // install beside the old releases

  int32_t history = kHistoryNone;

  // The location part with another product (a solution's project: type 0,
  // copy_to_solution false).
  ProductTarget ForProduct(const std::string& productId, int32_t productType,
                           bool copyToSolution) const;
  // UseSSL of use_tls and hostname: false for a local cache server.
  bool UseTls() const;
};

// Called once the target version is known; the error it returns is dropped.
using VersionChosenCallback = std::function<Common::ErrorPtr(uint32_t)>;

// Options handed through the update entry points.
using TestOptions = std::map<std::string, std::string>;
inline constexpr const char* kAutoCancelOption = "auto_cancel";
inline constexpr const char* kAutoCancelBeforeUninstall = "before_uninstalling_old_release";

// The descriptor (without history) and the values of one call.
struct OperationContext : ProductDescriptor {
  OperationContext() = default;
  OperationContext(const ProductDescriptor& product, uint32_t version, IRemoteFileServer* server,
                   AutoUpdateProgress* progress, VersionChosenCallback* versionChosen)
      : ProductDescriptor(product),
        requested_version(version),
        remote_file_server(server),
        progress(progress),
        version_chosen(versionChosen) {}

  uint32_t requested_version = kNoVersion;     // kNoVersion: the patcher chooses
  IRemoteFileServer* remote_file_server = nullptr;  // not owned
  AutoUpdateProgress* progress = nullptr;          // not owned
  VersionChosenCallback* version_chosen = nullptr;  // not owned; may hold no callable
};

}  // namespace Kest::KUPS::Patching
