// Loading whole text files whatever their encoding (UTF-16 with a byte-order
// mark, UTF-8 with or without one), as one text or as lines, and appending a
// line to a file. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Kest {

// A text file split into lines: one buffer in which every line end became a
// NUL, and a pointer to the start of each line in file order. The pointers
// stay valid while the object lives.
class TextLines {
 public:
  TextLines(std::vector<char> text, std::vector<const char*> lines)
      : text_(std::move(text)), lines_(std::move(lines)) {}
  TextLines(const TextLines&) = delete;
  TextLines& operator=(const TextLines&) = delete;

  const std::vector<const char*>& GetLines() const { return lines_; }

 private:
  std::vector<char> text_;
  std::vector<const char*> lines_;  // into text_
};

// The whole file as UTF-8 followed by one NUL. A file starting with FE FF or
// FF FE is UTF-16 (big- or little-endian; it must have an even length), with
// EF BB BF the mark is dropped, otherwise the bytes are taken as they are. An
// empty file gives a single NUL. False when the file cannot be examined,
// opened or read in full, or its content cannot be converted.
bool LoadTextFile(const char* path, std::vector<char>& out);

// The file's text without carriage returns, split at newlines (a final
// newline gives an empty last line); null when the file cannot be loaded.
std::unique_ptr<TextLines> LoadTextFileLines(const char* path);

// Appends text and a newline to the file, creating it; true only when the
// open, both writes and the close succeed.
bool AppendLineToFile(const char* path, const char* text);

}  // namespace Kest
