/*
 * Reads a whole file, picks the decoding from its first bytes and returns UTF-8 ending in a NUL;
 * it can also split that text into lines, or append one line to a file. Line splitting builds on
 * LoadTextFile and relies on the closing NUL being present even for an empty file.
 */
#include "foundation/TextFile.h"

#include "foundation/Path.h"
#include "foundation/TextCodec.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace Kest {
namespace {

// Converts UTF-16 bytes (after the mark) into out plus a NUL.
bool DecodeUtf16(const unsigned char* data, size_t size, bool bigEndian, std::vector<char>& out) {
  if (size % 2 != 0) return false;
  if (size == 0) {
    out.assign(1, '\0');
    return true;
  }
  // The converter takes its count as an int, so more units than that cannot be passed.
  if (size / 2 > static_cast<size_t>(INT_MAX)) return false;
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    // For big-endian bytes 20 AC, hi is 0x20 and lo is 0xAC, giving 0x20AC.
    unsigned lo = data[2 * i + (bigEndian ? 1 : 0)];
    unsigned hi = data[2 * i + (bigEndian ? 0 : 1)];
    units[i] = static_cast<char16_t>(lo | (hi << 8));
  }
  int count = static_cast<int>(units.size());
  int needed = ConvertUtf16ToUtf8(units.data(), count, nullptr, 0);
  // INT_MAX is the converter's saturated count, so the real size may be larger and the text is
  // refused.
  if (needed <= 0 || needed == INT_MAX) return false;
  // An explicit length makes the converter write no NUL, so one byte beyond the size it is told is
  // kept for it.
  out.assign(static_cast<size_t>(needed) + 1, '\0');
  int written = ConvertUtf16ToUtf8(units.data(), count, out.data(), needed);
  if (written <= 0) return false;
  out.resize(static_cast<size_t>(written) + 1);
  out.back() = '\0';
  return true;
}

}  // namespace

bool LoadTextFile(const char* path, std::vector<char>& out) {
  out.clear();
  int32_t size = GetRegularFileSize(path);
  if (size < 0) return false;
  if (size == 0) {
    out.assign(1, '\0');
    return true;
  }
  FILE* file = OpenStdioFile(path, "rb");
  if (!file) return false;
  std::vector<unsigned char> bytes(static_cast<size_t>(size));
  size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  if (got != bytes.size()) return false;

  const unsigned char* data = bytes.data();
  size_t length = bytes.size();
  if (length >= 2 && data[0] == 0xFE && data[1] == 0xFF) {
    return DecodeUtf16(data + 2, length - 2, true, out);
  }
  if (length >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    return DecodeUtf16(data + 2, length - 2, false, out);
  }
  if (length >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
    data += 3;
    length -= 3;
  }
  out.assign(data, data + length);
  out.push_back('\0');
  return true;
}

std::unique_ptr<TextLines> LoadTextFileLines(const char* path) {
  std::vector<char> text;
  if (!LoadTextFile(path, text)) return nullptr;
  // Drop carriage returns; the NUL stays last.
  text.erase(std::remove(text.begin(), text.end() - 1, '\r'), text.end() - 1);
  std::vector<const char*> lines;
  lines.push_back(text.data());
  // The bound leaves out the closing NUL. "a\nb\n" gives "a", "b" and an empty line.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '\n') {
      text[i] = '\0';
      lines.push_back(text.data() + i + 1);
    }
  }
  // Moving the vector hands over its buffer, so the line pointers stay valid; a copy would leave
  // them pointing into the old one.
  return std::make_unique<TextLines>(std::move(text), std::move(lines));
}

bool AppendLineToFile(const char* path, const char* text) {
  if (!path || !text) return false;
  FILE* file = OpenStdioFile(path, "a");
  if (!file) return false;
  bool ok = std::fputs(text, file) >= 0;
  // ok stands last so that the write, and the close below, still run after an earlier failure.
  ok = std::fputc('\n', file) != EOF && ok;
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

}  // namespace Kest
