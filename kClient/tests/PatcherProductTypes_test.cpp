/*
 * Checks how YAML text becomes a PatcherProductResource and how that struct is turned back into a
 * value. The fixture registers the product types in its own BindingRegistry, and Convert runs
 * ValueToNative over the parsed text, so a test needs only YAML and an output struct. Some tests
 * then pass the struct through NativeToValue to see which members are written. The last test
 * enters through ConvertToPatcherSettings instead, where component ids and the shape of the
 * document's root are checked too.
 */
#include "kClient/settings/PatcherProductTypes.h"

#include <gtest/gtest.h>

#include "kClient/tests/SettingsTestSupport.h"
#include "remoting/binding/Registry.h"

namespace Kest::Client {
namespace {

using namespace SettingsTesting;

class PatcherProductTypesTest : public ::testing::Test {
 protected:
  PatcherProductTypesTest() {
    RegisterPatcherProductTypes(registry_);
    RegisterPatcherProductTypes(registry_);  // a second call changes nothing
  }
  // Failure comes back in the returned status, not as a failed assertion, so a test can expect
  // either result and read the message. The product is passed on without being reset first.
  BindingResult Convert(const std::string& yaml, PatcherProductResource& product) {
    BindingResult status;
    ValueToNative(status, product, Yaml(yaml), "patcher", nullptr, &registry_, 0);
    return status;
  }
  BindingRegistry registry_;
};

TEST_F(PatcherProductTypesTest, ProductEntryConverts) {
  PatcherProductResource product;
  const BindingResult status = Convert(
      "id: game\n"
      "refresh_period: 3600\n"
      "components:\n"
      "  - id: main\n"
      "    type: solution\n"
      "    history: keep\n"
      "    install_dir: Game\n"
      "    use_tls: true\n"
      "    hostname: cdn.example\n"
      "    remote_path: /releases\n"
      "    headers: [{key: X-A, value: '1'}]\n",
      product);
  // This must stop the test on failure, because the lines below index into the converted vectors.
  ASSERT_TRUE(status.Succeeded()) << status.GetErrorMessage();
  EXPECT_EQ(product.id, "game");
  EXPECT_EQ(product.refresh_period, 3600u);
  ASSERT_EQ(product.components.size(), 1u);
  const PatcherComponentResource& component = product.components[0];
  EXPECT_EQ(component.type, PatcherComponentResourceType::Solution);
  EXPECT_EQ(component.history, PatcherComponentResourceHistory::Keep);
  EXPECT_TRUE(component.use_tls);
  // The YAML leaves this flag out, so the check covers the value of an absent member.
  EXPECT_FALSE(component.copy_to_solution);
  EXPECT_EQ(component.remote_path, "/releases");
  ASSERT_EQ(component.headers.size(), 1u);
  EXPECT_EQ(component.headers[0].key, "X-A");
  EXPECT_EQ(component.headers[0].value, "1");

  BindingResult back;
  NativeToValue(back, product, nullptr, &registry_);
  ASSERT_TRUE(back.Succeeded());
  EXPECT_EQ(back.value.GetMember("refresh_period").AsUInt64(), 3600u);
}

TEST_F(PatcherProductTypesTest, RefreshPeriodIsOptional) {
  struct Case {
    const char* name;
    const char* yaml;
    bool present;
  } cases[] = {
      {"missing", "id: a\ncomponents: []\n", false},
      {"empty text", "id: a\nrefresh_period: ''\ncomponents: []\n", false},
      {"null", "id: a\nrefresh_period: ~\ncomponents: []\n", false},
      {"number", "id: a\nrefresh_period: 60\ncomponents: []\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatcherProductResource product;
    ASSERT_TRUE(Convert(c.yaml, product).Succeeded());
    EXPECT_EQ(product.refresh_period.has_value(), c.present);
    BindingResult back;
    NativeToValue(back, product, nullptr, &registry_);
    // An absent period is left out of the written value altogether; an empty text or a null in the
    // input is not carried back as such.
    EXPECT_EQ(back.value.HasMember("refresh_period"), c.present);
  }
}

TEST_F(PatcherProductTypesTest, BadValuesFailTheConversion) {
  PatcherProductResource product;
  EXPECT_EQ(Convert("id: a\ncomponents: main\n", product).GetErrorMessage(),
            "Couldn't assign value to 'components' of type vector because the input not a "
            "collection.");
  // 4294967296 is 2^32, one more than a 32-bit unsigned number can hold. It has to fail, since
  // wrapping would turn it into 0.
  EXPECT_FALSE(Convert("id: a\nrefresh_period: 4294967296\ncomponents: []\n", product).Succeeded());
  EXPECT_FALSE(Convert("id: a\nrefresh_period: soon\ncomponents: []\n", product).Succeeded());
  EXPECT_FALSE(
      Convert("id: a\ncomponents: [{id: b, type: patch}]\n", product).Succeeded());
  // A single map is not taken as a list of one header.
  EXPECT_FALSE(
      Convert("id: a\ncomponents: [{id: b, headers: {key: x}}]\n", product).Succeeded());
}

TEST_F(PatcherProductTypesTest, ConvertToPatcherSettingsRefusesIdsThatAreNoFolderName) {
  struct Case {
    // Each id carries its own YAML quotes. Single quotes keep a backslash as it is, so one row
    // yields a\b, while the double-quoted row lets YAML decode its escape into the control
    // character 0x01.
    const char* id;
    bool accepted;
  } cases[] = {
      {"'game_sln'", true},   {"'a.b-c'", true},  {"''", false},    {"'..'", false},
      {"'.'", false},         {"'a/b'", false},   {"'a\\b'", false}, {"'/abs'", false},
      {"'c:x'", false},       {"\"a\\x01\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    PatcherProductResource product;
    const BindingResult status = ConvertToPatcherSettings(
        Yaml(std::string("id: p\ncomponents: [{id: ") + c.id + "}]\n"), registry_, product);
    EXPECT_EQ(status.Succeeded(), c.accepted) << status.GetErrorMessage();
    // A refused id must also leave the output without components, not just report an error.
    EXPECT_EQ(product.components.size(), c.accepted ? 1u : 0u);
  }
  PatcherProductResource product;
  EXPECT_FALSE(ConvertToPatcherSettings(Yaml("[1, 2]"), registry_, product).Succeeded());
  EXPECT_FALSE(ConvertToPatcherSettings(Yaml("text"), registry_, product).Succeeded());
}

}  // namespace
}  // namespace Kest::Client
