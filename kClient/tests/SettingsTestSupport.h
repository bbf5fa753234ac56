// Helpers of the settings tests: a scratch folder, file bytes, a bounded run
// of a child process, a file-system layer that counts replacements of one
// path, and a telemetry sink that records events.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/tests/ChildCase.h"
#include "platform/FileSystem.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/YamlReader.h"
#include "services/AnalyticsEventSink.h"
#include "services/tests/TelemetryDoubles.h"

extern char** environ;

namespace Kest::Client::SettingsTesting {

namespace fs = std::filesystem;

// A fresh folder under /tmp, removed with the object.
class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/kclient-settings-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Two regions, as several settings tests use them.
inline constexpr const char* kTwoRegionSystemYaml =
    "default_region: NA\n"
    "region_data:\n"
    "  NA:\n"
    "    available_locales: [en_US, es_MX]\n"
    "    default_locale: en_US\n"
    "    web_region: na\n"
    "  EUW:\n"
    "    available_locales: [en_GB, de_DE]\n"
    "    default_locale: en_GB\n"
    "    web_region: euw\n";

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline BindingProperty Yaml(const std::string& text) {
  BindingResult parsed = ParseYaml(text);
  EXPECT_TRUE(parsed.Succeeded()) << parsed.GetErrorMessage();
  return std::move(parsed.value);
}

// Runs argv with the extra environment entries and waits at most 60 s (then
// kills it). Returns the wait status, -1 when it could not be started. With
// `output`, the child's standard output and error go to that file instead of
// the caller's.
inline int RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                    const char* output = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const auto& e : extraEnv) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  return ::Kest::TestSupport::WaitForChild(pid, "child " + argv[0]);
}

// The default layer, counting successful renames onto one path.
class CountingFileSystem : public Platform::FileSystem {
 public:
  explicit CountingFileSystem(std::string target) : target_(std::move(target)) {
    previous_ = Platform::SetFileSystem(this);
  }
  ~CountingFileSystem() override { Platform::SetFileSystem(previous_); }
  bool Rename(const char* from, const char* to, bool replace) override {
    const bool ok = Platform::FileSystem::Rename(from, to, replace);
    if (ok && target_ == to) ++replacements;
    return ok;
  }
  int replacements = 0;

 private:
  std::string target_;
  Platform::FileSystem* previous_ = nullptr;
};

// Records the events handed to it instead of queueing them (shared with
// the services tests).
using RecordingSink = TelemetryTesting::RecordingSink;

}  // namespace Kest::Client::SettingsTesting
