// The scripted HTTP/1.1 server of the downloader's tests (range_server.py):
// each path answers with the exact bytes of a file in a scratch folder.
// Every wait is bounded.
#pragma once

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "services/tests/HttpClientPeers.h"

namespace Kest::Testing {

class ScriptedServer {
 public:
  ScriptedServer()
      : peer_({"/usr/bin/python3",
               std::string(KEST_SOURCE_DIR) + "/patcher/download/tests/range_server.py",
               folder_.Path()}) {
    port_ = std::atoi(peer_.WaitForLine("PORT ", 10000).c_str());
  }
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  void Answer(const std::string& name, const std::string& bytes) {
    std::ofstream(folder_.File(name), std::ios::binary) << bytes;
  }
  // The headers of the request for that path, in order.
  std::vector<std::pair<std::string, std::string>> RequestHeaders(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> headers;
    peer_.WaitFor(
        [&](const std::vector<std::string>& lines) {
          for (const auto& line : lines) {
            if (line.rfind("REQ ", 0) != 0) continue;
            rapidjson::Document document;
            document.Parse(line.c_str() + 4);
            if (document.HasParseError() || document["path"].GetString() != path) continue;
            for (const auto& header : document["headers"].GetArray()) {
              headers.emplace_back(header[0].GetString(), header[1].GetString());
            }
            return true;
          }
          return false;
        },
        10000);
    return headers;
  }
  // The number of requests for that path seen, once one is (the server
  // prints it before it answers; waited for at most 10 s).
  size_t RequestCount(const std::string& path) {
    size_t count = 0;
    peer_.WaitFor(
        [&](const std::vector<std::string>& lines) {
          count = 0;
          for (const std::string& line : lines) {
            count += line.rfind("REQ ", 0) == 0 &&
                     line.find("\"path\": \"" + path + "\"") != std::string::npos;
          }
          return count > 0;
        },
        10000);
    return count;
  }

 private:
  Testing::ScratchFolder folder_;
  Testing::BackgroundPeer peer_;
  int port_ = 0;
};

}  // namespace Kest::Testing
