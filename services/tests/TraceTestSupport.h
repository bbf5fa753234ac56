// Temporary folders and JSON checks shared by the trace writer tests.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace Kest {

class TraceFolder {
 public:
  TraceFolder() {
    char pattern[] = "/tmp/kest-trace-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TraceFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Parses text as one JSON document; fails the test when it is not.
inline void ParseJson(const std::string& text, rapidjson::Document& document) {
  document.Parse(text.c_str(), text.size());
  EXPECT_FALSE(document.HasParseError()) << "offset " << document.GetErrorOffset();
}

}  // namespace Kest
