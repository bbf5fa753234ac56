// What the integration tests of host-testrun share: the local API's test
// certificate pair, an install root in a temporary folder, the local API
// reached through curl, and bounded waits on the host's log.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/PeerProcess.h"

namespace Kest::Testing {

inline constexpr int kPeerTimeoutMs = 30000;

// The test pair, made once per test program: a v1 authority signed with
// SHA-1 and a v3 server certificate for kclient, 127.0.0.1 and localhost.
class LocalApiTestPair {
 public:
  static const LocalApiTestPair& Get() {
    static const LocalApiTestPair pair;
    return pair;
  }
  const std::string& Folder() const { return folder_; }
  bool Ok() const { return ok_; }

 private:
  LocalApiTestPair() {
    char folder[] = "/tmp/kest-localapi-pair-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    const std::string f = folder_ + "/";
    std::ofstream(f + "server.ext")
        << "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n";
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", f + "ca.key",
         "-out", f + "ca.csr", "-subj", "/CN=Kest Local Test Authority"},
        {"openssl", "x509", "-req", "-in", f + "ca.csr", "-signkey", f + "ca.key", "-sha1",
         "-days", "2", "-out", f + "ca.pem"},
        {"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
         f + "server-key.pem", "-out", f + "server.csr", "-subj", "/CN=kclient"},
        {"openssl", "x509", "-req", "-in", f + "server.csr", "-CA", f + "ca.pem", "-CAkey",
         f + "ca.key", "-CAcreateserial", "-sha256", "-days", "2", "-extfile", f + "server.ext",
         "-out", f + "server.pem"},
    };
    for (const auto& step : steps) {
      std::vector<std::string> args = step;
      args[0] = "/usr/bin/openssl";
      if (RunProcess(args, 60000).status != 0) return;
    }
    ok_ = true;
  }

  std::string folder_;
  bool ok_ = false;
};

// system.yaml of a test install; appLines (indented by two blanks) join the
// "app" section, extra follows at the top level.
inline std::string HostSystemYaml(const std::string& appLines = "",
                                  const std::string& extra = "") {
  return "default_region: NA\n"
         "region_data:\n"
         "  NA:\n"
         "    available_locales: [en_US]\n"
         "    default_locale: en_US\n"
         "app:\n"
         "  app_name: KestClient\n" +
         appLines + extra;
}

// An install root for host-testrun in a temporary folder, the test pair in
// its "localapi" folder; removed with it.
class HostInstallRoot {
 public:
  HostInstallRoot() = default;
  HostInstallRoot(const HostInstallRoot&) = delete;
  HostInstallRoot& operator=(const HostInstallRoot&) = delete;
  ~HostInstallRoot() {
    std::error_code error;
    if (path_.empty()) return;
    std::filesystem::remove_all(path_, error);
    std::filesystem::remove_all(KeysPath(), error);
  }

  // False when the pair or the folder cannot be made.
  bool Create(const std::string& prefix) {
    if (!LocalApiTestPair::Get().Ok()) return false;
    std::string folder = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) return false;
    path_ = folder;
    std::error_code error;
    std::filesystem::create_directories(path_ + "/localapi", error);
    for (const char* name : {"ca.pem", "server.pem", "server-key.pem"}) {
      std::filesystem::copy_file(LocalApiTestPair::Get().Folder() + "/" + name,
                                 path_ + "/localapi/" + name, error);
      if (error) return false;
    }
    // An empty plugin manifest: without one the plugin manager fails.
    WritePluginFile("plugin-manifest.json",
                    "{\"id\":\"0\",\"preloaded_plugins\":[],\"plugins\":[]}");
    return true;
  }
  void WriteSystemYaml(const std::string& text) const {
    std::ofstream(path_ + "/system.yaml") << text;
  }
  // Writes a file of the plugin tree (Plugins/ under the root), making its
  // folders.
  void WritePluginFile(const std::string& relative, const std::string& content) const {
    const std::filesystem::path file = std::filesystem::path(PluginsPath()) / relative;
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }
  // Installs the fixture plugin library fixture (tests/plugins) as the
  // backend fullName's library, signed with the installation's plugin
  // signer. The first call makes the installation's keys and names them in
  // system.yaml, so it comes after WriteSystemYaml. False on failure.
  bool InstallPluginLibrary(const std::string& fullName, const std::string& fixture) const {
    const std::string library = PluginsPath() + "/" + fullName + "/" + fullName + ".so";
    std::error_code error;
    std::filesystem::create_directories(PluginsPath() + "/" + fullName, error);
    std::filesystem::copy_file(
        std::string(KEST_BINARY_DIR) + "/tests/plugins/fixture-" + fixture + ".so", library,
        std::filesystem::copy_options::overwrite_existing, error);
    if (error) return false;
    const std::string scripts = std::string(KEST_SOURCE_DIR) + "/scripts/";
    return RunProcess({scripts + "make_install_keys.sh", path_}, kPeerTimeoutMs).status == 0 &&
           RunProcess({scripts + "sign_plugin.sh", library, path_}, kPeerTimeoutMs).status == 0;
  }
  // The installation's private signing keys, beside it.
  std::string KeysPath() const { return path_ + "-keys";
  }
  // host-testrun keeps the test's working directory, so the plugin tree is
  // named by this option.
  std::string PluginsPath() const { return path_ + "/Plugins"; }
  std::string PluginsPathOption() const { return "--plugins-path=" + PluginsPath(); }
  const std::string& Path() const { return path_; }
  std::string Ca() const { return path_ + "/localapi/ca.pem"; }

 private:
  std::string path_;
};

// REST calls to a host's local API with curl, trusting the test authority
// and sending user "kest" with the token.
class LocalApiCurl {
 public:
  LocalApiCurl() = default;
  LocalApiCurl(std::string ca, std::string token) : ca_(std::move(ca)), token_(std::move(token)) {}

  void SetPort(uint16_t port) {
    port_ = std::to_string(port);
    base_ = "https://127.0.0.1:" + port_;
  }
  const std::string& Port() const { return port_; }
  const std::string& Base() const { return base_; }

  // curl with the authority, at most 20 s; the body, then the status on its
  // own last line.
  ProcessRun Curl(std::vector<std::string> args) const {
    std::vector<std::string> all = {"/usr/bin/curl", "-sS", "--max-time", "20", "--cacert", ca_,
                                    "-w", "\n%{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProcess(all, kPeerTimeoutMs);
  }
  // An authenticated request for path, with extra curl arguments.
  ProcessRun Get(const std::string& path, std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), {"-u", "kest:" + token_});
    extra.push_back(base_ + path);
    return Curl(extra);
  }
  static std::string Body(const ProcessRun& run) {
    return run.output.substr(0, run.output.rfind('\n'));
  }
  static std::string Status(const ProcessRun& run) {
    return run.output.substr(run.output.rfind('\n') + 1);
  }

 private:
  std::string ca_;
  std::string token_;
  std::string port_;
  std::string base_;
};

// Waits (at most timeoutMs) until the file at path holds a line with every
// one of parts.
inline bool WaitForLine(const std::string& path, const std::vector<std::string>& parts,
                        int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const std::string text = ReadWholeFile(path);
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + start, end - start);
      bool all = true;
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) return true;
      start = end + 1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Whether process pid has ended (gone, or a zombie not yet reaped).
inline bool ProcessEnded(int64_t pid) {
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || (stat.size() > close + 2 && stat[close + 2] == 'Z');
}

}  // namespace Kest::Testing
