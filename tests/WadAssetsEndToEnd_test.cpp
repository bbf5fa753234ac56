// Plugin assets in a running host: host-testrun (headless) over a plugin
// tree whose bundles tests/scripts/wad_builder.py packs and signs with a key
// made by openssl; the asset and plugin-manager endpoints called with curl.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/TextCodec.h"
#include "tests/HostInstall.h"
#include "tests/PeerProcess.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Testing::HostInstallRoot;
using Testing::kPeerTimeoutMs;
using Testing::LocalApiCurl;
using Testing::ProcessRun;
using Testing::ReadWholeFile;
using Testing::RunProcess;
using Testing::TestHost;
using Testing::WaitForLine;

// The host and curl are given the same token.
constexpr const char* kToken = "wad-assets-end-to-end-token";
// The quotes are part of the ETag. Without them the text is 28 characters long, which the
// validator test uses to cut them off.
constexpr const char* kLogoTag = "\"4nOSkVZZvEsUmGQx3gm021dPvmI=\"";
// The logo is 8 + 3000 + 3 = 3011 bytes long: the PNG signature, a long run that packs well, and
// an end mark that shows a body cut short. The signature holds CR, LF and a byte above 127, so
// text handling on the way would damage it.
const std::string kLogo = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x01') + "end";

std::string Builder() { return std::string(KEST_SOURCE_DIR) + "/tests/scripts/wad_builder.py"; }

// The value of a header (name in lower case) in a curl header dump, or
// "<none>".
std::string Header(const std::string& dump, const std::string& name) {
  // The name is compared together with its colon, so "etag" does not match a longer name. When a
  // header occurs more than once, the last one wins, as the scan goes on to the end.
  size_t start = 0;
  std::string found = "<none>";
  while (start < dump.size()) {
    size_t end = dump.find('\n', start);
    // A last line without a newline ends with the dump; start then lies beyond the size and the
    // loop stops.
    if (end == std::string::npos) end = dump.size();
    std::string line = dump.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind(name + ":", 0) == 0) {
      found = line.substr(name.size() + 1);
      found.erase(0, found.find_first_not_of(' '));
    }
    start = end + 1;
  }
  return found;
}

// SetUp makes a key pair and a plugin with two signed bundles, but does not start the host. A test
// can therefore add files or choose other settings first and then call Start().
class WadAssetsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install_.Create("kest-wad-e2e"));
    root_ = install_.Path();
    api_ = LocalApiCurl(install_.Ca(), kToken);
    errorLog_ = root_ + "/host-stderr.txt";
    host_.SetErrorOutput(errorLog_);
    std::filesystem::create_directories(root_ + "/keys");
    // The private key signs the bundles in Bundle(), and the public half taken from it below is
    // what the host is told to check them with. Both must exist before the first bundle is built.
    ASSERT_EQ(RunProcess({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                          "rsa_keygen_bits:2048", "-out", Key()},
                         kPeerTimeoutMs)
                  .status,
              0);
    ASSERT_EQ(RunProcess({"/usr/bin/openssl", "pkey", "-in", Key(), "-pubout", "-out",
                          root_ + "/keys/wad-public.pem"},
                         kPeerTimeoutMs)
                  .status,
              0);
    install_.WritePluginFile("plugin-manifest.json",
                             R"({"id":"1","preloaded_plugins":[],"plugins":[)"
                             R"({"name":"kpf-be-echo","version":"1.0.0"}]})");
    // a.wad is listed for all locales and mx.wad for es_MX alone, so the locale decides whether
    // one or two bundles are mounted.
    install_.WritePluginFile(
        "kpf-be-echo/description.json",
        R"({"name":"kpf-be-echo","version":"1.0.0","kestMeta":{"type":"backend",)"
        R"("subtype":"asset","globalAssetBundles":["a.wad"],)"
        R"("perLocaleAssetBundles":{"es_MX":["mx.wad"]}}})");
    // The sources lie on disk under names that no test asks for, so a right answer has to come out
    // of a bundle and not from a loose file.
    install_.WritePluginFile("kpf-be-echo/logo.source", kLogo);
    install_.WritePluginFile("kpf-be-echo/mx.source", "hola");
    // An entry has the form packed path=source file, and may end in an option such as the
    // ":stored" of the next bundle.
    Bundle("a.wad", {Packed("global/default/img/logo.png") + "=" + Source("logo.source")});
    Bundle("mx.wad", {Packed("global/es_MX/hola.txt") + "=" + Source("mx.source") + ":stored"});
  }
  // The builder test never starts the host, so there may be nothing to stop.
  void TearDown() override {
    if (started_) host_.Stop();
  }

  std::string Key() const { return root_ + "/keys/wad.key"; }
  std::string Source(const std::string& name) const {
    return install_.PluginsPath() + "/kpf-be-echo/" + name;
  }
  // The text the host looks a file of the plugin up by, as the archive
  // lists it.
  std::string Packed(const std::string& relative) const {
    // The path is absolute, so a bundle fits only the install folder it was packed for. This is
    // why the bundles are built anew for each test.
    return install_.PluginsPath() + "/kpf-be-echo/" + relative;
  }
  // The entries go last on the command line, after the options. A non-empty chunks names a folder
  // into which the builder also puts the packed pieces as files.
  void Bundle(const std::string& name, std::vector<std::string> entries,
              const std::string& chunks = "") {
    std::vector<std::string> args = {"/usr/bin/python3", "-B", Builder(), "build", "--key", Key(),
                                     "--out", install_.PluginsPath() + "/kpf-be-echo/" + name};
    if (!chunks.empty()) args.insert(args.end(), {"--chunks", chunks});
    args.insert(args.end(), entries.begin(), entries.end());
    const ProcessRun run = RunProcess(args, kPeerTimeoutMs);
    ASSERT_EQ(run.status, 0) << run.output;
  }
  // The given line is put at the end, below "plugins:", so it needs its two blanks of indent and
  // its newline. The default key path is relative, and the file lies in root_/keys.
  void Start(const std::string& wadKeyLine = "  wad_public_key: keys/wad-public.pem\n") {
    install_.WriteSystemYaml(
        "default_region: NA\n"
        "region_data:\n"
        "  NA:\n"
        "    available_locales: [en_US, es_MX]\n"
        "    default_locale: en_US\n"
        "app:\n"
        "  app_name: KestClient\n"
        "launch_ux: false\n"
        "plugins:\n" + wadKeyLine);
    ASSERT_TRUE(host_.Start({"--install-root=" + root_, "--allow-multiple-clients",
                             install_.PluginsPathOption(),
                             std::string("--remoting-auth-token=") + kToken, "--headless"}))
        << ReadWholeFile(errorLog_);
    // This is reached only when the start succeeded, because the assertion above returns early.
    started_ = true;
    api_.SetPort(host_.Port());
  }
  // GET (or HEAD with "-I") of path; headers into head, the body returned.
  std::string Fetch(const std::string& path, std::string& head, std::string& status,
                    std::vector<std::string> extra = {}) {
    const std::string headers = root_ + "/headers.txt";
    const std::string body = root_ + "/body.bin";
    // An answer without a body may write no file, and the body of the call before would then be
    // returned in its place.
    std::filesystem::remove(body);
    // --path-as-is keeps curl from resolving "/../" itself, so the host receives the path as the
    // test wrote it.
    extra.insert(extra.end(), {"--path-as-is", "-D", headers, "-o", body});
    const ProcessRun run = api_.Get(path, extra);
    status = LocalApiCurl::Status(run);
    head = ReadWholeFile(headers);
    return std::filesystem::exists(body) ? ReadWholeFile(body) : "<none>";
  }
  // Compacting the JSON lets the tests search for exact text whatever the spacing of the answer.
  std::string Plugins() {
    return Testing::CompactJson(LocalApiCurl::Body(api_.Get("/plugin-manager/v2/plugins")));
  }

  // This member is declared before install_ and so is destroyed after it. The host must therefore
  // be stopped in TearDown, while its folder still exists.
  TestHost host_{KEST_HOSTTESTRUN};
  HostInstallRoot install_;
  std::string root_;
  LocalApiCurl api_;
  std::string errorLog_;
  bool started_ = false;
};

// The other tests rest on what the builder writes, so its path form, hash and compression are
// checked here against separate tools, without the host.
TEST_F(WadAssetsEndToEnd, BuilderMatchesTheOutsideTools) {
  const std::string chunks = root_ + "/chunks";
  std::filesystem::create_directories(chunks);
  // Capitals and backslashes are mixed in on purpose: Global\Default\img/logo.png has to become
  // global/default/img/logo.png.
  Bundle("check.wad", {Packed("Global\\Default\\img/logo.png") + "=" + Source("logo.source")},
         chunks);
  const std::string normalised = root_ + "/normalised.txt";
  const ProcessRun text = RunProcess(
      {"/usr/bin/python3", "-B", Builder(), "normalise", Packed("Global\\Default\\img/logo.png")},
      kPeerTimeoutMs);
  ASSERT_EQ(text.status, 0);
  // The whole path is lowered, the part with the install folder included.
  std::string lower = Packed("global/default/img/logo.png");
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(text.output, lower);
  // The text is written in binary mode and without a newline, since each extra byte would change
  // the hash.
  std::ofstream(normalised, std::ios::binary) << text.output;
  const ProcessRun xxh = RunProcess({"/usr/bin/xxhsum", "-H64", normalised}, kPeerTimeoutMs);
  // "<hash>  <file>", after whatever progress text xxhsum writes to stderr.
  const size_t end = xxh.output.find("  " + normalised);
  // The hash is the 16 characters before the two blanks, so the match must lie at least that far
  // in for the substr below.
  ASSERT_TRUE(end != std::string::npos && end >= 16) << xxh.output;
  const std::string hash = xxh.output.substr(end - 16, 16);
  // The builder names each piece after the hash of its normalised path, so a file of this name
  // shows that both hashes agree.
  ASSERT_TRUE(std::filesystem::exists(chunks + "/" + hash)) << xxh.output << " " << text.output;
  // The unpacked data goes to standard output, and -q keeps messages out of the text that is
  // compared.
  const ProcessRun zstd =
      RunProcess({"/usr/bin/zstd", "-d", "-c", "-q", chunks + "/" + hash}, kPeerTimeoutMs);
  EXPECT_EQ(zstd.status, 0);
  EXPECT_EQ(zstd.output, kLogo);
}

TEST_F(WadAssetsEndToEnd, ServesArchivedAssetsOverHttps) {
  // The loose files come in pairs of the same name, so the answer shows which folder wins: the
  // region before global, and the locale before default.
  install_.WritePluginFile("kpf-be-echo/NA/default/region.txt", "region");
  install_.WritePluginFile("kpf-be-echo/global/default/region.txt", "global");
  install_.WritePluginFile("kpf-be-echo/NA/en_US/pair.txt", "region locale");
  install_.WritePluginFile("kpf-be-echo/NA/default/pair.txt", "region default");
  // The two files lie above the plugin's folder, at different depths. Their text must not turn up
  // in an answer to the paths tried at the end.
  std::ofstream(root_ + "/secret") << "outside";
  std::ofstream(install_.PluginsPath() + "/secret") << "outside";
  Start();
  EXPECT_TRUE(WaitForLine(errorLog_, {"Mounted all WAD files in ", " milliseconds."}));
  const std::string plugins = Plugins();
  // Four backslashes in the source are two in the JSON and one in the value, so the host reports
  // the bundle as plugins path\kpf-be-echo\a.wad.
  EXPECT_NE(plugins.find("\"mountedAssetBundles\":{\"a.wad\":\"" + install_.PluginsPath() +
                         "\\\\kpf-be-echo\\\\a.wad\"}"),
            std::string::npos)
      << plugins;
  // The order counts from 0, so 0 means that a single bundle is mounted.
  EXPECT_NE(plugins.find("\"orderWADFileMounted\":0"), std::string::npos) << plugins;

  std::string head, status;
  // The client offers gzip, yet the body must come back plain and without a content-encoding
  // header.
  EXPECT_EQ(Fetch("/echo/assets/img/logo.png", head, status, {"-H", "accept-encoding: gzip"}),
            kLogo);
  EXPECT_EQ(status, "200");
  EXPECT_EQ(Header(head, "etag"), kLogoTag);
  EXPECT_EQ(Header(head, "cache-control"), "no-cache, private, max-age=31536000");
  EXPECT_EQ(Header(head, "content-type"), "image/png");
  EXPECT_EQ(Header(head, "content-encoding"), "<none>");

  const std::string tag = kLogoTag;
  // Only the exact tag with its quotes gives a 304. The bare 28 characters, the weak form and "*"
  // are answered in full.
  for (const auto& [validator, want] : std::vector<std::pair<std::string, std::string>>{
           {tag, "304"}, {tag.substr(1, 28), "200"}, {"W/" + tag, "200"}, {"*", "200"}}) {
    SCOPED_TRACE(validator);
    const std::string body =
        Fetch("/echo/assets/img/logo.png", head, status, {"-H", "if-none-match: " + validator});
    EXPECT_EQ(status, want);
    // A 304 must write no body at all, not just an empty one.
    EXPECT_EQ(body, want == "304" ? "<none>" : kLogo);
  }
  // HEAD answers no body: the server's default status for that is 204.
  Fetch("/echo/assets/img/logo.png", head, status, {"-I"});
  EXPECT_EQ(status, "204");
  EXPECT_EQ(Header(head, "etag"), kLogoTag);

  EXPECT_EQ(Fetch("/echo/assets/region.txt", head, status), "region");
  EXPECT_EQ(Fetch("/echo/assets/pair.txt", head, status), "region locale");

  // For a missing asset HEAD gives the error status too, not the 204 of a successful one.
  std::string body = Fetch("/echo/assets/x", head, status, {"-I"});
  EXPECT_EQ(status, "400");
  body = Fetch("/echo/assets/x", head, status);
  EXPECT_EQ(status, "400");
  EXPECT_NE(body.find("Failed to serve /echo/assets/x"), std::string::npos) << body;
  EXPECT_TRUE(WaitForLine(errorLog_, {"ERROR", "Failed to find /echo/assets/x"}));
  EXPECT_TRUE(WaitForLine(errorLog_, {"ERROR", "Failed to serve /echo/assets/x"}));
  // A path byte that is not UTF-8 is quoted as it was sent.
  body = Fetch("/echo/assets/x%FF", head, status);
  EXPECT_EQ(status, "400");
  EXPECT_NE(body.find("Failed to serve /echo/assets/x%FF"), std::string::npos) << body;
  EXPECT_TRUE(IsValidUtf8(body.data(), body.size())) << body;
  // The plugin's assets are served under "echo"; its full name is not accepted.
  Fetch("/kpf-be-echo/assets/img/logo.png", head, status);
  EXPECT_EQ(status, "400");

  // The plugin's folders exist on disk, so three levels up from NA/en_US is
  // the plugin root, where a "secret" lies.
  for (const char* path : {"/echo/assets/..%2F..%2Fsecret", "/echo/assets/%2e%2e/secret",
                           "/echo/assets/..%2F..%2F..%2Fsecret",
                           "/echo/assets/region.txt%00/../../../secret",
                           "/echo/assets/region.txt%00",
                           "/echo/assets/..%5C..%5Csecret", "/echo/assets/%00",
                           "/echo/assets//abs", "/echo/assets/C:x", "/../assets/secret",
                           "/%2e%2e/assets/secret", "/echo/assets/../../secret"}) {
    SCOPED_TRACE(path);
    body = Fetch(path, head, status);
    // The paths may be turned down at different stages, so the exact status is left open. What
    // counts is that none succeeds and none shows the text of a secret file.
    EXPECT_NE(status, "200");
    EXPECT_EQ(body.find("outside"), std::string::npos) << body;
  }
  body = Fetch("/echo/assets/..%2F..%2Fsecret", head, status);
  // The message quotes the path with %2F decoded, unlike the %FF above, which stays as sent.
  EXPECT_NE(body.find("Failed to serve /echo/assets/../../secret"), std::string::npos) << body;
}

// hola.txt is packed only for es_MX and the host starts with en_US, so the first request must fail
// and the same request must succeed after the change.
TEST_F(WadAssetsEndToEnd, RegionChangeRemountsForTheNewLocale) {
  Start();
  std::string head, status;
  Fetch("/echo/assets/hola.txt", head, status);
  EXPECT_EQ(status, "400");
  const ProcessRun put = api_.Get("/kestclient/region-locale",
                                  {"-X", "PUT", "-H", "content-type: application/json", "--data",
                                   R"({"region":"NA","locale":"es_MX"})"});
  // Any 2xx status will do, so only the first digit is compared.
  EXPECT_EQ(LocalApiCurl::Status(put).substr(0, 1), "2") << put.output;
  // The asset is fetched without waiting, so the new bundles must be mounted by the time the PUT
  // is answered.
  EXPECT_EQ(Fetch("/echo/assets/hola.txt", head, status), "hola");
  EXPECT_EQ(Fetch("/echo/assets/img/logo.png", head, status), kLogo);
  const std::string plugins = Plugins();
  // With two bundles mounted the order reaches 1; the logo above shows that a.wad is still served
  // as well.
  EXPECT_NE(plugins.find("\"orderWADFileMounted\":1"), std::string::npos) << plugins;
  EXPECT_NE(plugins.find("mx.wad\":\""), std::string::npos) << plugins;
}

TEST_F(WadAssetsEndToEnd, WithoutAKeyNothingMounts) {
  // The replacement line keeps the plugins section filled but names no key, so the bundles, though
  // rightly signed, cannot be checked.
  Start("  code_signing_signers: []\n");
  EXPECT_TRUE(WaitForLine(errorLog_, {"ERROR", "Could not mount a.wad for kpf-be-echo"}));
  // The closing line is logged even when no bundle could be mounted, so it is no sign of success
  // by itself.
  EXPECT_TRUE(WaitForLine(errorLog_, {"Mounted all WAD files in "}));
  // -1 stands for no bundle mounted, as against the 0 of the first one.
  EXPECT_NE(Plugins().find("\"orderWADFileMounted\":-1"), std::string::npos);
  std::string head, status;
  Fetch("/echo/assets/img/logo.png", head, status);
  EXPECT_EQ(status, "400");
}

}  // namespace
}  // namespace Kest
