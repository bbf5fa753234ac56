// A small hand-built API for the help and document generator tests:
// descriptions of types, functions, events and routes made directly, without
// native bindings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "remoting/binding/Registry.h"
#include "remoting/server/HelpGenerator.h"
#include "remoting/server/RestRoutes.h"

namespace Kest::Testing {

// Tests write these as brace lists for AddFunction, which copies the parts into an
// ArgumentDescription. Name and type must be given; a short list such as {"a", text} makes a
// required argument with an empty description.
struct ArgumentSpec {
  ArgumentSpec(std::string argumentName, const TypeIdentifier& argumentType,
               bool isOptional = false, std::string text = {})
      : name(std::move(argumentName)),
        type(argumentType),
        optional(isOptional),
        description(std::move(text)) {}

  std::string name;
  TypeIdentifier type;
  bool optional;
  std::string description;
};

// Owns the descriptions it hands out and publishes them through tables of raw pointers. References
// returned by the Add methods and pointers taken from the tables are valid no longer than this
// object.
class DocsApi {
 public:
  // Color (enum 3, 1, 2), Point {x, y, color}, Node {value: Point, next: Node,
  // children: vector of Node}.
  DocsApi();

  TypeDescription& AddEnum(const std::string& name, const std::string& description,
                           std::vector<std::pair<std::string, int32_t>> values);
  TypeDescription& AddStruct(const std::string& name, const std::string& description);
  static void AddField(TypeDescription& type, const std::string& name, const TypeIdentifier& fieldType,
                       const std::string& description = {});
  FunctionDescription& AddFunction(const std::string& name, std::vector<ArgumentSpec> arguments,
                                   TypeIdentifier returnType = {},
                                   std::vector<std::string> tags = {},
                                   const std::string& description = {});
  RestRoute& AddRoute(FunctionDescription& function, const std::string& path,
                      HttpMethod method = HttpMethod::None);
  EventDescription& AddEvent(const std::string& name, const TypeDescription* payload,
                             const std::string& description);

  // Pointers in the order the functions were added, not sorted, so a test can tell whether the
  // generator does its own sorting.
  std::vector<FunctionDescription*> FunctionList() const;

  // Has no type description behind it, so Scalar(BindingTypeKind::Enum) stands for an enumeration
  // without a name.
  static TypeIdentifier Scalar(BindingTypeKind kind) { return {kind, BindingTypeKind::None, nullptr}; }
  static TypeIdentifier Of(const TypeDescription& type) {
    return TypeIdentifier::ForTypeDescription(type);
  }
  // Keeps just the kind and description of the element. The element's own elementKind is dropped,
  // so a vector of vectors cannot be told apart by its inner type.
  static TypeIdentifier VectorOf(const TypeIdentifier& element) {
    return {BindingTypeKind::Vector, element.kind, element.type};
  }
  // The element is the type of the map's values; no key type is recorded.
  static TypeIdentifier MapOf(const TypeIdentifier& element) {
    return {BindingTypeKind::Map, element.kind, element.type};
  }

  // Set by the constructor and pointing into typeStore_, as shortcuts for the three built-in
  // types.
  TypeDescription* color = nullptr;
  TypeDescription* point = nullptr;
  TypeDescription* node = nullptr;
  TypeTable types;
  EventTable events;
  RestRouteLookup routes;

 private:
  // Held through unique_ptr so that growth of the vectors moves the pointers and not the
  // descriptions. Owner fields, table entries and references returned earlier would dangle
  // otherwise.
  std::vector<std::unique_ptr<TypeDescription>> typeStore_;
  std::vector<std::unique_ptr<FunctionDescription>> functionStore_;
  std::vector<std::unique_ptr<RestRoute>> routeStore_;
  std::vector<std::unique_ptr<EventDescription>> eventStore_;
};

}  // namespace Kest::Testing
