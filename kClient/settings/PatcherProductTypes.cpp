/*
 * Describes the patcher records to a binding registry and then uses that registry to turn a value
 * tree into them. RegisterPatcherProductTypes has to run on a registry before
 * ConvertToPatcherSettings uses it. The conversion fills the record first and checks the component
 * ids afterwards, on the native strings.
 */
#include "kClient/settings/PatcherProductTypes.h"

#include <memory>

#include "KUPS/Common/ManifestNames.h"
#include "foundation/Format.h"
#include "remoting/binding/Registry.h"
#include "remoting/binding/ValueConversion.h"

namespace Kest::Client {
namespace {

// refresh_period: a missing or empty value leaves it absent; anything else
// must convert to an unsigned 32-bit number.
class OptionalUInt32Binder final : public FieldBinder {
 public:
  // Clears the target first, so that a reused record does not keep an old number and a failed
  // conversion leaves the field absent. A missing or empty value returns with the status untouched
  // and so is no error.
  void ValueToNative(BindingResult& status, void* native, const BindingProperty& value,
                     const char* name, const TypeDescription*, const BindingRegistry* registry,
                     int passThrough) const override {
    auto& target = *static_cast<std::optional<uint32_t>*>(native);
    target.reset();
    if (value.IsEmpty() || (value.IsString() && value.AsString().empty())) return;
    uint32_t number = 0;
    // The qualified name is needed: inside the class the plain name would find this method and
    // hide the namespace's function.
    Kest::ValueToNative(status, number, value, name, nullptr, registry, passThrough);
    if (status.Succeeded()) target = number;
  }
  // An absent value gives the empty value, which the field's omit-zero flag
  // leaves out.
  void NativeToValue(BindingResult& out, const void* native, const TypeDescription*,
                     const BindingRegistry*, int, int) const override {
    const auto& source = *static_cast<const std::optional<uint32_t>*>(native);
    out.Reset();
    if (source) out.value = static_cast<uint64_t>(*source);
  }
};

template <typename S>
TypeBuilder AddStruct(BindingRegistry& registry, const char* name) {
  return registry.AddType(static_cast<int32_t>(sizeof(S)), name, StaticType::Get<S>(), false);
}

template <typename E>
TypeBuilder AddEnum(BindingRegistry& registry, const char* name) {
  return registry.AddType(static_cast<int32_t>(sizeof(E)), name, StaticType::Get<E>(), true);
}

}  // namespace

// Types used as members come before the types that hold them: header entry and enums, then the
// component, then the product. Each AlreadyRegistered test keeps a repeated call from adding the
// same members twice.
void RegisterPatcherProductTypes(BindingRegistry& registry) {
  if (TypeBuilder b = AddStruct<PatcherHeaderEntry>(registry, "PatcherHeaderEntry");
      !b.AlreadyRegistered()) {
    using T = PatcherHeaderEntry;
    b.AddMember("key", "", &T::key).AddMember("value", "", &T::value);
  }
  if (TypeBuilder b = AddEnum<PatcherComponentResourceType>(registry, "PatcherComponentResourceType");
      !b.AlreadyRegistered()) {
    // The numbers must match the enumerators in the header, as the texts are tied to them only
    // here.
    b.AddEnumValue("project", 0).AddEnumValue("solution", 1);
  }
  if (TypeBuilder b =
          AddEnum<PatcherComponentResourceHistory>(registry, "PatcherComponentResourceHistory");
      !b.AlreadyRegistered()) {
    b.AddEnumValue("none", 0).AddEnumValue("keep", 1);
  }
  if (TypeBuilder b = AddStruct<PatcherComponentResource>(registry, "PatcherComponentResource");
      !b.AlreadyRegistered()) {
    using T = PatcherComponentResource;
    b.AddMember("id", "", &T::id)
        .AddMember("type", "", &T::type)
        .AddMember("history", "", &T::history)
        .AddMember("install_dir", "", &T::install_dir)
        .AddMember("use_tls", "", &T::use_tls)
        .AddMember("copy_to_solution", "", &T::copy_to_solution)
        .AddMember("hostname", "", &T::hostname)
        .AddMember("remote_path", "", &T::remote_path)
        .AddMember("region", "", &T::region)
        .AddMember("locale", "", &T::locale)
        .AddMember("headers", "", &T::headers);
  }
  if (TypeBuilder b = AddStruct<PatcherProductResource>(registry, "PatcherProductResource");
      !b.AlreadyRegistered()) {
    using T = PatcherProductResource;
    // refresh_period is declared to the registry as a plain 32-bit number, but its offset leads to
    // a std::optional. Its binder casts to that type, so the member and the binder must change
    // together.
    b.AddMember("id", "", &T::id)
        .AddField("refresh_period", "", MemberOffset(&T::refresh_period),
                  StaticType::Get<uint32_t>(), TypeIdentifier{BindingTypeKind::UInt32},
                  TypeIdentifier{}, kFieldOmitZero, std::make_unique<OptionalUInt32Binder>(),
                  true)
        .AddMember("components", "", &T::components);
  }
}

BindingResult ConvertToPatcherSettings(const BindingProperty& value,
                                       const BindingRegistry& registry,
                                       PatcherProductResource& product) {
  BindingResult status;
  ValueToNative(status, product, value, "patcher", nullptr, &registry, 0);
  // The product is not reset on this path, so its content counts only when the status succeeded.
  if (!status.Succeeded()) return status;
  for (const PatcherComponentResource& component : product.components) {
    if (!KUPS::Common::IsSafeManifestName(component.id)) {
      // The message is built before the product is cleared, because component refers into
      // product.components and would dangle afterwards. Clearing keeps a caller from using a
      // record with a refused id.
      status.SetError(Format("Component id \"%1\" is not a folder name.", component.id));
      product = {};
      return status;
    }
  }
  return status;
}

}  // namespace Kest::Client
