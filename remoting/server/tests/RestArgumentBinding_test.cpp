/*
 * Checks how the text of a REST request becomes the argument values of a registered function, from
 * query and path values, from single encoded texts and from multipart form bodies. The fixture
 * registers one function with five arguments and a route that says where they may come from. Bind
 * and the form test pass the outcome through Describe, which turns it into one string, the values
 * as JSON or the error text, so one table can hold successes and failures. Decoding by content
 * type and the sniffing of leading characters are tested directly.
 */
#include "remoting/server/RestArgumentBinding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/MsgPackWriter.h"
#include "remoting/binding/Registry.h"
#include "remoting/server/RestRoutes.h"

namespace Kest {
namespace {

class RestArgumentBindingTest : public ::testing::Test {
 protected:
  RestArgumentBindingTest() {
    // The values print in this order: filter, flag, name, list, id. With no input they are null,
    // except flag, a plain bool, which becomes false.
    registry_
        .AddNativeFunction("Find",
                           [](BindingProperty, bool, std::optional<std::string>,
                              std::optional<std::vector<int64_t>>, std::optional<std::string>) {
                             return 0;
                           })
        .AddArgument("filter")
        .AddArgument("flag")
        .AddArgument("name")
        .AddArgument("list")
        .AddArgument("id");
    function_ = registry_.FindFunction("Find");
    route_ = std::make_unique<RestRoute>(function_);
    // One location for each argument, in the order they were added. filter is set to the query and
    // id to the path, so id=1 in a query is refused; the other three are left Automatic.
    route_->fields.argumentLocations = {ArgumentLocation::Query, ArgumentLocation::Automatic,
                                        ArgumentLocation::Automatic, ArgumentLocation::Automatic,
                                        ArgumentLocation::Path};
  }

  // The bound values as compact JSON, or the error text.
  std::string Bind(const RestValueList& query, const PathValues& path = {},
                   const RestValueList& headers = {}) {
    std::vector<BindingProperty> values;
    BindingResult status;
    BindRestArguments(status, values, *function_, route_.get(), query, path, headers);
    return Describe(status, values);
  }

  static std::string Describe(const BindingResult& status,
                              const std::vector<BindingProperty>& values) {
    // An error hides the values, including those bound before it.
    if (!status.Succeeded()) return status.GetErrorMessage();
    BindingProperty list;
    list.MakeCollection();
    for (const BindingProperty& value : values) list.Append().Assign(value);
    return WriteJson(list, nullptr, nullptr);
  }

  // Declared first and so destroyed last: function_ points into the registry and the route is
  // built from it.
  BindingRegistry registry_;
  FunctionDescription* function_ = nullptr;
  std::unique_ptr<RestRoute> route_;
};

TEST_F(RestArgumentBindingTest, QueryPathAndHeaderValues) {
  struct Case {
    const char* name;
    RestValueList query;
    PathValues path;
    std::string expected;
  };
  // After the argument name, a part that starts with a digit is an index, so x1 is a member, while
  // 1x fails because the whole part must be a number. Indices follow C prefixes: 08 fails as
  // octal, and 0x1 is 1, which leaves element 0 null. What an empty value means depends on the
  // type: true for the flag, {} and [] for filter and list, an error for text. The strings with a
  // NUL carry an explicit length, since they would otherwise end there.
  const Case cases[] = {
      {"dotted names build the tree", {{"filter.items.0.name", "x"}}, {},
       R"([{"items":[{"name":"x"}]},false,null,null,null])"},
      {"member named like a number", {{"filter.items.x1", "1"}}, {},
       R"([{"items":{"x1":"1"}},false,null,null,null])"},
      {"index with letters", {{"filter.items.1x", "1"}}, {}, "Index 1x is in an incorrect format"},
      {"octal index stops at 8", {{"filter.08", "1"}}, {}, "Index 08 is in an incorrect format"},
      {"hex index", {{"filter.0x1", "1"}}, {}, R"([[null,"1"],false,null,null,null])"},
      {"index beyond the bound", {{"filter.65536", "1"}}, {}, "Index 65536 is out of range"},
      {"index overflowing", {{"filter.99999999999999999999999", "1"}}, {},
       "Index 99999999999999999999999 is out of range"},
      {"unknown name", {{"nope", "1"}}, {}, "Unknown argument 'nope' for 'Find'."},
      {"path argument in the query", {{"id", "1"}}, {},
       "Argument 'id' for 'Find' was specified in an invalid location."},
      {"bare flag", {{"flag", ""}}, {}, R"([null,true,null,null,null])"},
      {"bare text", {{"name", ""}}, {}, "Expected value for argument 'name'."},
      {"bare structure and vector", {{"filter", ""}, {"list", ""}}, {},
       R"([{},false,null,[],null])"},
      {"JSON text for a structure", {{"filter", R"( {"a":[1]})"}}, {},
       R"([{"a":[1]},false,null,null,null])"},
      {"JSON text for a text stays text", {{"name", R"({"a":1})"}}, {},
       R"([null,false,"{\"a\":1}",null,null])"},
      {"bad JSON for a structure", {{"filter", "{"}}, {},
       "Couldn't deserialize JSON value for parameter 'filter' of 'Find': "},
      {"later value wins", {{"name", "a"}, {"name", "b"}}, {}, R"([null,false,"b",null,null])"},
      {"path value", {}, {{"id", "7"}}, R"([null,false,null,null,"7"])"},
      {"a NUL in a path value stays", {}, {{"id", std::string("a\0/../b", 7)}},
       R"([null,false,null,null,"a\u0000/../b"])"},
      {"a NUL in a query value stays", {{"name", std::string("x\0y", 3)}}, {},
       R"([null,false,"x\u0000y",null,null])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bound = Bind(c.query, c.path);
    // An expected text ending in ": " is only a prefix, because the details of the parse error
    // follow it.
    if (c.expected.ends_with(": ")) {
      EXPECT_EQ(bound.rfind(c.expected, 0), 0u) << bound;
    } else {
      EXPECT_EQ(bound, c.expected);
    }
  }
}

TEST_F(RestArgumentBindingTest, DottedIndicesShareOneGrowthBudget) {
  RestValueList query;
  // The 40 outer elements each ask for inner index 65535, a list of 65536 entries, about 2.6
  // million in all. The error names the inner index, although the index refused as beyond the
  // bound in the test above is 65536: the limit reached here is the shared growth.
  for (int i = 0; i < 40; ++i) query.emplace_back("filter." + std::to_string(i) + ".65535", "x");
  EXPECT_EQ(Bind(query), "Index 65535 is out of range");
}

TEST_F(RestArgumentBindingTest, ValuesDecodeByContentType) {
  struct Case {
    const char* name;
    std::string text;
    const char* contentType;
    std::string expected;
  };
  BindingProperty packed;
  packed["k"] = int64_t{1};
  const std::vector<uint8_t> bytes = WriteMessagePack(packed, nullptr, true);
  // The media type is matched without regard to case or parameters. Octet-stream bytes become
  // binary, which JSON shows as Base64: AB is 0x41 0x42, hence QUI=. Plain text stays text even
  // when it looks like JSON.
  const Case cases[] = {
      {"msgpack", std::string(bytes.begin(), bytes.end()), "application/x-msgpack-ext", R"({"k":1})"},
      {"json", "[1,2]", "Application/JSON; charset=utf-8", "[1,2]"},
      {"yaml", "---\na: 1\n", "text/x-yaml", R"({"a":1})"},
      {"octet stream", "AB", "application/octet-stream", R"("QUI=")"},
      {"plain", "[1,2]", "text/plain", R"("[1,2]")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindingResult status;
    BindingProperty target;
    DeserializeArgumentValue(status, target, "F", "p", c.text, c.contentType, false);
    EXPECT_TRUE(status.Succeeded()) << status.GetErrorMessage();
    EXPECT_EQ(WriteJson(target, nullptr, nullptr), c.expected);
  }
}

TEST_F(RestArgumentBindingTest, MultipartForms) {
  struct Case {
    const char* name;
    const char* contentType;
    std::string body;
    std::string expected;
  };
  const std::string crlf =
      "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nhello\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"filter\"\r\n"
      "Content-Type: application/json\r\n\r\n{\"a\":1}\r\n--XyZ--\r\n";
  // The part typed application/json is decoded, while the one without a type stays text. Lines may
  // end in LF as well as CRLF. Boundary q fails because the shared body is delimited by XyZ, so
  // --q-- does not occur in it.
  const Case cases[] = {
      {"two parts", "multipart/form-data; boundary=XyZ", crlf,
       R"([{"a":1},false,"hello",null,null])"},
      {"no final line break reads LF",
       "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=\"name\"\n\nv\n--b--", R"([null,false,"v",null,null])"},
      {"unquoted name loses two characters", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=xnamex\n\nv\n--b--\n",
       R"([null,false,"v",null,null])"},
      {"no boundary", "multipart/form-data", crlf, "Invalid Content-Type header: multipart/form-data"},
      {"not a form", "text/plain; boundary=XyZ", crlf,
       "Invalid Content-Type header: text/plain; boundary=XyZ"},
      {"no end boundary", "multipart/form-data; boundary=q", crlf,
       "Invalid multipart form data. End boundary not found."},
      {"no end of headers", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=\"name\"\n--b--\n",
       "Invalid multipart form data. End of part headers not found."},
      {"malformed header", "multipart/form-data; boundary=b", "--b\nno colon\n\nv\n--b--\n",
       "Invalid multipart form data. Malformed part headers found."},
      {"no disposition", "multipart/form-data; boundary=b", "--b\nX-A: 1\n\nv\n--b--\n",
       "Invalid multipart form data. Content-Disposition header not found."},
      {"bad disposition", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: attachment; name=\"n\"\n\nv\n--b--\n",
       "Invalid Content-Disposition header: attachment; name=\"n\""},
      {"unknown part", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=\"zz\"\n\nv\n--b--\n",
       "Unknown argument 'zz' for 'Find'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BindingProperty> values;
    BindingResult status;
    // No route is passed, so part names are looked up in the function's own arguments: zz is
    // unknown there.
    BindMultipartForm(status, values, *function_, nullptr, c.contentType, c.body, {}, {});
    EXPECT_EQ(Describe(status, values), c.expected);
  }
}

TEST(RestTextSniffingTest, LeadingBlanksOnly) {
  EXPECT_TRUE(LooksLikeJsonText("  {"));
  EXPECT_TRUE(LooksLikeJsonText("["));
  // Only spaces are skipped before the marker. A leading tab hides the brace here, and a leading
  // line break hides the dashes below.
  EXPECT_FALSE(LooksLikeJsonText("\t{"));
  EXPECT_TRUE(LooksLikeYamlText(" ---"));
  EXPECT_FALSE(LooksLikeYamlText("\n---"));
}

}  // namespace
}  // namespace Kest
