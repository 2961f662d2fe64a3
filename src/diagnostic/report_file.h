// The report file: 8-bit text appended to "ZLVDiagnostic.txt", each line
// written through at once, so that a report cut short keeps what it had.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zlv::diagnostic {

class ReportFile {
 public:
  ReportFile() = default;
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // Opens `path` for appending, creating it (and its folder) when missing.
  // A link in the file's place is never followed: false then, as for any
  // other failure.
  bool Open(const std::filesystem::path& path);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();

  // Appends `text` whole (nothing when the file is not open).
  void Write(std::string_view text);
  // printf-formatted in the C locale.
  void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  int fd_ = -1;
};

}  // namespace zlv::diagnostic
