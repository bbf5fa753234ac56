/*
 * Works on path texts by bringing them to normal form first and then cutting or joining at '/'.
 * The other functions rely on Normalise giving a root its final '/' and taking one off other
 * paths, so that the last '/' separates parent from name. MakeAbsolute alone resolves "." and
 * "..", purely on the text, without looking at links.
 */
#include "patcher/base/Path.h"

#include <string_view>
#include <vector>

#include "platform/FileSystem.h"

namespace Kest::Path {

bool IsAbsolute(std::string_view path) {
  return (!path.empty() && path[0] == '/') || (path.size() >= 2 && path[1] == ':');
}

bool IsRoot(const std::string& path) {
  if (path == "/") return true;
  if (path.size() == 2) return path[1] == ':';
  if (path.size() == 3) return path[1] == ':' && (path[2] == '/' || path[2] == '\\');
  return false;
}

std::string Normalise(const std::string& path) {
  std::string result = path;
  for (char& c : result) {
    if (c == '\\') c = '/';
  }
  // "C:" becomes "C:/" and "/" stays, while "a/b/" becomes "a/b"; only one slash goes, so "a//"
  // ends as "a/".
  if (IsRoot(result)) {
    if (result.back() != '/') result.push_back('/');
  } else if (!result.empty() && result.back() == '/') {
    result.pop_back();
  }
  return result;
}

std::string Join(const std::string& first, const std::string& second) {
  std::string head = Normalise(first);
  std::string tail = Normalise(second);
  if (head.empty()) return tail;
  if (tail.empty()) return head;
  head.reserve(head.size() + 1 + tail.size());
  if (head.back() != '/') head.push_back('/');
  head.append(tail);
  return head;
}

std::string GetParent(const std::string& path) {
  std::string normal = Normalise(path);
  if (IsRoot(normal)) return normal;
  const size_t slash = normal.rfind('/');
  if (slash == std::string::npos) return {};
  normal.resize(slash);
  // Cutting at the slash leaves "" for "/a" and "C:" for "C:/a"; the slash put back makes them "/"
  // and "C:/".
  if (normal.empty() || IsRoot(normal)) normal.push_back('/');
  return normal;
}

std::string GetFileName(const std::string& path) {
  const std::string normal = Normalise(path);
  if (IsRoot(normal)) return {};
  const size_t slash = normal.rfind('/');
  if (slash == std::string::npos) return normal;
  return normal.substr(slash + 1);
}

std::string GetCurrentDirectory() {
  std::string directory;
  if (!Platform::GetFileSystem().GetCurrentDirectory(&directory)) return {};
  return directory;
}

std::string MakeAbsolute(const std::string& path) {
  if (path.empty()) return {};
  const std::string full =
      IsAbsolute(path) ? Normalise(path) : Join(GetCurrentDirectory(), path);
  // Views into `full`, which must stay unchanged until the result is built.
  std::vector<std::string_view> kept;
  const std::string_view text(full);
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    const std::string_view part = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      // The first piece is "" for "/" or the drive, and stays: "/a/../../b" gives "/b".
      if (kept.size() > 1) kept.pop_back();
    } else if (part != ".") {
      kept.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string result;
  result.reserve(full.size() + 1);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) result.push_back('/');
    result.append(kept[i]);
  }
  // A lone first piece is a bare root and needs its slash: "/a/.." leaves "" and becomes "/".
  if (kept.size() == 1) result.push_back('/');
  return result;
}

}  // namespace Kest::Path
