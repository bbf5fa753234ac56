// The nginx content server of tests/scripts/nginx_cdn.py as a background
// peer: started with the given options over a scratch folder, stopped
// (with nginx) when destroyed. Every wait is bounded.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "services/tests/HttpClientPeers.h"

namespace Kest::Testing {

class NginxCdn {
 public:
  // `options` as nginx_cdn.py takes them ("--tls", "--also", "::1", ...).
  explicit NginxCdn(const std::vector<std::string>& options = {})
      : peer_(Arguments(folder_.Path(), options)) {
    port_ = std::atoi(peer_.WaitForLine("PORT ", 20000).c_str());
    root_ = peer_.WaitForLine("ROOT ", 0);
    accessLog_ = peer_.WaitForLine("ACCESS_LOG ", 0);
    caFile_ = peer_.WaitForLine("CA ", 0);
  }

  int Port() const { return port_; }
  const std::string& Root() const { return root_; }
  const std::string& AccessLog() const { return accessLog_; }
  const std::string& CaFile() const { return caFile_; }  // empty without --tls
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    const std::string scheme = caFile_.empty() ? "http://" : "https://";
    return scheme + host + ":" + std::to_string(port_) + path;
  }
  // Writes a file under the root, readable by nginx's workers.
  void Put(const std::string& name, const std::string& bytes) const {
    const std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), 0644);
  }

 private:
  static std::vector<std::string> Arguments(const std::string& work,
                                            const std::vector<std::string>& options) {
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(KEST_SOURCE_DIR) + "/tests/scripts/nginx_cdn.py",
                                     "--work", work};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }

  ScratchFolder folder_;
  BackgroundPeer peer_;
  int port_ = 0;
  std::string root_;
  std::string accessLog_;
  std::string caFile_;
};

}  // namespace Kest::Testing
