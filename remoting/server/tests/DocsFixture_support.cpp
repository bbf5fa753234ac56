/*
 * Builds descriptions on the heap and files them twice: the owning pointer goes into a private
 * store, the raw pointer into the public table for its kind, while functions have no table and are
 * listed from their store. Types have to exist before a field, argument or event can refer to
 * them, and a function before its route. Entries inside a type or function point back to it
 * through owner, which works because the stores never relocate a description.
 */
#include "remoting/server/tests/DocsFixture.h"

namespace Kest::Testing {

// The order matters: Of() needs a finished reference, so color comes before point and point before
// node.
DocsApi::DocsApi() {
  color = &AddEnum("Color", "A colour.", {{"Red", 3}, {"Green", 1}, {"Blue", 2}});
  point = &AddStruct("Point", "A point.");
  AddField(*point, "x", Scalar(BindingTypeKind::Int32), "Across");
  AddField(*point, "y", Scalar(BindingTypeKind::Int32));
  AddField(*point, "color", Of(*color), "Its colour");
  node = &AddStruct("Node", "");
  AddField(*node, "value", Of(*point));
  // Node can refer to itself because AddStruct has already given it its final address. This field
  // and the next give the generator a cycle to stop at.
  AddField(*node, "next", Of(*node));
  AddField(*node, "children", VectorOf(Of(*node)));
}

TypeDescription& DocsApi::AddEnum(const std::string& name, const std::string& description,
                                  std::vector<std::pair<std::string, int32_t>> values) {
  auto type = std::make_unique<TypeDescription>();
  type->isEnum = true;
  type->name = name;
  type->description = description;
  // Values are keyed by name, so repeating a name overwrites the earlier number instead of adding
  // a second entry.
  for (const auto& [valueName, value] : values) {
    EnumValueDescription& entry = type->values[valueName];
    entry.name = valueName;
    entry.value = value;
    entry.owner = type.get();
  }
  // The raw pointer is taken before the move, since type is null afterwards. Adding a second type
  // under the same name redirects the table entry, while the first description stays alive in the
  // store.
  types[name] = type.get();
  typeStore_.push_back(std::move(type));
  return *typeStore_.back();
}

TypeDescription& DocsApi::AddStruct(const std::string& name, const std::string& description) {
  auto type = std::make_unique<TypeDescription>();
  type->name = name;
  type->description = description;
  types[name] = type.get();
  typeStore_.push_back(std::move(type));
  return *typeStore_.back();
}

void DocsApi::AddField(TypeDescription& type, const std::string& name,
                       const TypeIdentifier& fieldType, const std::string& description) {
  FieldDescription& field = type.fields.emplace_back();
  field.name = name;
  field.description = description;
  // The new field is already counted here, hence the minus one: the first field gets 0, the second
  // 4, the third 8. The step is 4 whatever the field's type, so these are made-up offsets and not
  // a real layout.
  field.offset = static_cast<uint32_t>(4 * (type.fields.size() - 1));
  field.type = fieldType;
  field.owner = &type;
}

FunctionDescription& DocsApi::AddFunction(const std::string& name,
                                          std::vector<ArgumentSpec> arguments,
                                          TypeIdentifier returnType,
                                          std::vector<std::string> tags,
                                          const std::string& description) {
  auto function = std::make_unique<FunctionDescription>();
  function->name = name;
  function->description = description;
  function->returnType = returnType;
  function->tags = std::move(tags);
  for (const ArgumentSpec& spec : arguments) {
    ArgumentDescription& argument = function->arguments.emplace_back();
    argument.name = spec.name;
    argument.description = spec.description;
    argument.type = spec.type;
    argument.optional = spec.optional;
    // The address of the heap object, which stays the same when the unique_ptr moves into the
    // store below.
    argument.owner = function.get();
  }
  functionStore_.push_back(std::move(function));
  // Read back from the store because function was emptied by the move.
  return *functionStore_.back();
}

RestRoute& DocsApi::AddRoute(FunctionDescription& function, const std::string& path,
                             HttpMethod method) {
  auto route = std::make_unique<RestRoute>(&function);
  route->fields.path = path;
  route->fields.method = method;
  // Keyed by the function's address, not its name. A second route for the same function replaces
  // the first in the lookup, though both remain in the store.
  routes[&function] = route.get();
  routeStore_.push_back(std::move(route));
  return *routeStore_.back();
}

EventDescription& DocsApi::AddEvent(const std::string& name, const TypeDescription* payload,
                                    const std::string& description) {
  auto event = std::make_unique<EventDescription>();
  event->name = name;
  // Kept as a pointer, not copied, so the payload type must live as long as the event.
  event->type = payload;
  event->description = description;
  events[name] = event.get();
  eventStore_.push_back(std::move(event));
  return *eventStore_.back();
}

std::vector<FunctionDescription*> DocsApi::FunctionList() const {
  std::vector<FunctionDescription*> list;
  for (const auto& function : functionStore_) list.push_back(function.get());
  return list;
}

}  // namespace Kest::Testing
