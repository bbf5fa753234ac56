/*
 * Guesses the kind of installation by giving points to names in the working path and to files and
 * directories around it, then derives the base, game and log directories from the winner. The
 * probes use relative paths, so they depend on the current directory at the moment of detection.
 * The process-wide layout and base directory are kept in function-local statics, so a later change
 * of directory does not affect them.
 */
#include "foundation/InstallLayout.h"

#include "platform/DebugOutput.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace Kest {
namespace {

bool HasFile(const char* path) { return FileExists(path); }
bool HasDirectory(const char* path) { return DirectoryExists(path); }

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

int ScoreLegacySolution(const char* path) {
  std::string lower(path);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  int score = 0;
  if (Contains(lower, "kups")) score += 3;
  if (Contains(lower, "solutions")) score += 1;
  if (Contains(lower, "vsg_game_client_sln")) score += 1;
  // DATA also counts for the development tree, with 1 point against 2 here, so DATA alone favours
  // the legacy layout by 2 to 1. With Build next to it both reach 2, and the tie stays undecided.
  if (HasDirectory("DATA")) score += 2;
  if (HasFile("../configurationmanifest")) score += 2;
  if (HasFile("../solutionmanifest")) score += 2;
  return score;
}

int ScoreReleasedClient() {
  int score = 0;
  if (HasFile("../vsg.launcher_lumarin.exe")) score += 3;
  if (HasDirectory("../Air")) score += 1;
  if (HasDirectory("../VantorClient")) score += 3;
  // The two archives are looked for in the working directory itself, and count only when ../Game
  // exists.
  if (HasDirectory("../Game")) {
    score += 1;
    if (HasFile("RelicBox_client.zip")) score += 2;
    if (HasFile("Vista03.zip")) score += 2;
  }
  if (HasDirectory("../MOXA")) score += 2;
  if (HasFile("../zlib1.dll")) score += 2;
  return score;
}

int ScoreDevelopmentTree(const char* path) {
  int score = 0;
  if (std::strstr(path, "DevRoot")) score += 3;
  if (HasDirectory("debug")) score += 1;
  if (HasDirectory("LEVELS")) score += 2;
  if (HasDirectory("Build")) score += 1;
  if (HasDirectory("SparkForge")) score += 1;
  if (HasDirectory("DATA")) {
    score += 1;
    if (HasFile("luac5.1.exe")) score += 1;
    if (HasDirectory("DATA/Glyphs")) score += 1;
  }
  return score;
}

}  // namespace

void DetectInstallLayout(InstallLayout& layout) {
  layout.kind = InstallLayout::kUndecided;
  layout.path[0] = '\0';
  GetWorkingDirectory(sizeof layout.path, layout.path);
  std::replace(layout.path, layout.path + std::strlen(layout.path), '\\', '/');
  // The path is already filled in here, so an undecided layout still gives a base directory: the
  // path itself.
  if (FileExists("VantorClient.db")) return;
  int s = ScoreLegacySolution(layout.path);
  int e = ScoreReleasedClient();
  int l = ScoreDevelopmentTree(layout.path);
  // A winner must beat both others strictly; three zeros or a tie for first place leave
  // kUndecided.
  if (s > e && s > l) {
    layout.kind = InstallLayout::kLegacySolution;
  } else if (e > s && e > l) {
    layout.kind = InstallLayout::kReleasedClient;
  } else if (l > s && l > e) {
    layout.kind = InstallLayout::kDevelopmentTree;
  }
}

const InstallLayout& GetInstallLayout() {
  static const InstallLayout layout = [] {
    InstallLayout detected;
    DetectInstallLayout(detected);
    return detected;
  }();
  return layout;
}

std::string ReleasedGameDirectoryOf(const InstallLayout& layout) {
  char normalized[kMaxPath];
  size_t length = NormalizePathSeparators(layout.path, normalized, true);
  std::string text(normalized, length);
  size_t slash = text.rfind('/');
  // A normalized "/opt/app/Client" gives "/opt/app/Game"; a path without a slash gives the
  // relative "Game".
  if (slash == std::string::npos) return "Game";
  return text.substr(0, slash + 1) + "Game";
}

std::string InstallBaseDirectoryOf(const InstallLayout& layout) {
  switch (layout.kind) {
    case InstallLayout::kLegacySolution: {
      char normalized[kMaxPath];
      size_t length = NormalizePathSeparators(layout.path, normalized, false);
      std::string text(normalized, length);
      size_t at = text.rfind("/KUPS");
      // The match must end a component: "/work/KUPS/bin" is cut to "/work", while "/work/KUPSX"
      // stays whole because an X follows.
      if (at != std::string::npos && (at + 5 == text.size() || text[at + 5] == '/')) {
        text.resize(at);
      }
      return text;
    }
    case InstallLayout::kReleasedClient:
      return ReleasedGameDirectoryOf(layout);
    default:
      return layout.path;
  }
}

std::string GetInstallBaseDirectory() {
  static const std::string base = InstallBaseDirectoryOf(GetInstallLayout());
  return base;
}

std::string GetReleasedGameDirectory() { return ReleasedGameDirectoryOf(GetInstallLayout()); }

std::string GetLogsBaseDirectory() {
  std::string logs = GetInstallBaseDirectory() + "/Logs/";
  CreateDirectoryIfMissing(logs.c_str());
  return logs;
}

std::string GetLogDirectory(const char* logType) {
  // This string already ends in a slash, so the type is appended directly: base "/opt/app" and
  // type "net" give "/opt/app/Logs/net/".
  std::string directory = GetLogsBaseDirectory();
  if (!logType || logType[0] == '\0') {
    Platform::OutputDebugString("Error: Invalid log type!\n");
  } else {
    directory += logType;
    directory += '/';
  }
  CreateDirectoryIfMissing(directory.c_str());
  if (!CheckPathAccess(directory.c_str(), 2)) return std::string();
  return directory;
}

}  // namespace Kest
