/*
 * Holds the parts of function registration that don't depend on the native signature. A
 * FunctionBuilder fills in a FunctionDescription argument by argument, and a FunctionBinding later
 * reads names and types back from it by index. Bad indexes and missing descriptions give neutral
 * answers instead of errors.
 */
#include "remoting/binding/FunctionBinding.h"

#include <cctype>

#include "remoting/binding/Registry.h"

namespace Kest {

// Constructor and destructor are defined here because the description owns its FunctionBinding
// through a unique_ptr, and that class is still incomplete where the header defines the struct.
FunctionDescription::FunctionDescription() = default;
FunctionDescription::~FunctionDescription() = default;

void FunctionDescription::SetArgumentType(size_t index, const TypeIdentifier& argumentType,
                                          bool isOptional) {
  if (index >= arguments.size()) return;
  ArgumentDescription& argument = arguments[index];
  argument.type = argumentType;
  argument.optional = isOptional;
  argument.owner = this;
}

const char* FunctionBinding::GetArgumentName(size_t index) const {
  if (description_ == nullptr || index >= description_->arguments.size()) return "";
  return description_->arguments[index].name.c_str();
}

const TypeDescription* FunctionBinding::GetArgumentType(size_t index) const {
  if (description_ == nullptr || index >= description_->arguments.size()) return nullptr;
  return description_->arguments[index].type.type;
}

const TypeDescription* FunctionBinding::GetReturnType() const {
  return description_ != nullptr ? description_->returnType.type : nullptr;
}

FunctionBuilder& FunctionBuilder::SetUsage(const std::string& text) {
  if (!alreadyRegistered_) description_->usage = text;
  return *this;
}

FunctionBuilder& FunctionBuilder::SetThreadSafe(bool threadSafe) {
  if (!alreadyRegistered_) description_->threadSafe = threadSafe;
  return *this;
}

FunctionBuilder& FunctionBuilder::AddArgument(const std::string& name,
                                              const std::string& description,
                                              const TypeIdentifier* declaredType,
                                              const BindingAnnotations* annotations) {
  const size_t index = nextArgument_++;
  if (alreadyRegistered_) return *this;
  std::vector<ArgumentDescription>& arguments = description_->arguments;
  // An argument already in the list is filled in place and keeps its type. With two arguments
  // present, a third call grows the list to three.
  if (index >= arguments.size()) {
    arguments.resize(index + 1);
    arguments[index].owner = description_;
  }
  ArgumentDescription& argument = arguments[index];
  argument.name = name;
  argument.nameHash = BindingTextHash(name);
  argument.description = description;
  if (declaredType != nullptr) argument.declaredType = *declaredType;
  if (annotations != nullptr && annotations != &argument.annotations) {
    argument.annotations = *annotations;
  }
  return *this;
}

AsyncEventNames DescribeAsyncEvents(const std::string& functionName) {
  std::string base = functionName;
  static constexpr char kSuffix[] = "async";
  constexpr size_t kSuffixLength = sizeof(kSuffix) - 1;
  if (base.size() >= kSuffixLength) {
    bool matches = true;
    for (size_t i = 0; i < kSuffixLength; ++i) {
      // The cast matters because std::tolower is undefined for negative char values.
      const auto c = static_cast<unsigned char>(base[base.size() - kSuffixLength + i]);
      if (std::tolower(c) != kSuffix[i]) matches = false;
    }
    if (matches) base.resize(base.size() - kSuffixLength);
  }
  // For example, "net.LoadAsync" becomes "net.Load", then "netLoad", and gives "OnnetLoadSuccess".
  // The name "async" alone leaves an empty base and gives "OnSuccess".
  std::erase(base, '.');
  return {"On" + base + "Success", "On" + base + "Failure", "On" + base + "Cancel"};
}

namespace internal {

// Every caller gets the same static tuple, so it must never be deleted. It has no elements, so
// sharing it between threads is harmless.
std::tuple<>* SharedEmptyArguments() {
  static std::tuple<> empty;
  return &empty;
}

}  // namespace internal

}  // namespace Kest
