// The patcher settings of a `products` entry of system.yaml as native
// records, and their registration so that a value tree converts into them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/StaticType.h"

namespace Kest {

class BindingRegistry;

namespace Client {

struct PatcherHeaderEntry {
  std::string key;
  std::string value;
};

// Serialised as "project" and "solution".
enum class PatcherComponentResourceType : int32_t { Project = 0, Solution = 1 };
// Serialised as "none" and "keep".
enum class PatcherComponentResourceHistory : int32_t { None = 0, Keep = 1 };

struct PatcherComponentResource {
  std::string id;
  PatcherComponentResourceType type = PatcherComponentResourceType::Project;
  PatcherComponentResourceHistory history = PatcherComponentResourceHistory::None;
  std::string install_dir;
  bool use_tls = false;
  bool copy_to_solution = false;
  std::string hostname;
  std::string remote_path;
  std::string region;
  std::string locale;
  std::vector<PatcherHeaderEntry> headers;
};

struct PatcherProductResource {
  std::string id;
  // Absent when the value is missing or the empty text.
  std::optional<uint32_t> refresh_period;
  std::vector<PatcherComponentResource> components;
};

// Registers the five types with registry (in dependency order); a second
// call changes nothing.
void RegisterPatcherProductTypes(BindingRegistry& registry);

// A "patcher" value of a "products" entry as a native record, through a
// registry that RegisterPatcherProductTypes filled. Fails with the
// converter's message, or when a component id is not one safe folder name
// (every id becomes a folder below "KUPS").
BindingResult ConvertToPatcherSettings(const BindingProperty& value,
                                       const BindingRegistry& registry,
                                       PatcherProductResource& product);

}  // namespace Client

template <>
struct StaticTypeId<Client::PatcherHeaderEntry> {
  static constexpr uint32_t kId = StaticTypeIds::kPatcherHeaderEntry;
};
template <>
struct StaticTypeId<Client::PatcherComponentResourceType> {
  static constexpr uint32_t kId = StaticTypeIds::kPatcherComponentResourceType;
};
template <>
struct StaticTypeId<Client::PatcherComponentResourceHistory> {
  static constexpr uint32_t kId = StaticTypeIds::kPatcherComponentResourceHistory;
};
template <>
struct StaticTypeId<Client::PatcherComponentResource> {
  static constexpr uint32_t kId = StaticTypeIds::kPatcherComponentResource;
};
template <>
struct StaticTypeId<Client::PatcherProductResource> {
  static constexpr uint32_t kId = StaticTypeIds::kPatcherProductResource;
};
template <>
struct StaticTypeId<std::vector<Client::PatcherHeaderEntry>> {
  static constexpr uint32_t kId = StaticTypeIds::kPatcherHeaderEntryVector;
};
template <>
struct StaticTypeId<std::vector<Client::PatcherComponentResource>> {
  static constexpr uint32_t kId = StaticTypeIds::kPatcherComponentResourceVector;
};

}  // namespace Kest
