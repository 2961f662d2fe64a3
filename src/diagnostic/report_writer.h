// The diagnostic report: sections I to VII appended to "ZLVDiagnostic.txt"
// on the desktop of the user who runs the program.
//
//   I    the product's registry values
//   II   which of the suite's programs run on this machine, with their versions
//   III  whether the agent answers
//   IV   system information (the agent's, else gathered here) and the adapters
//   V    the running processes
//   VI   the installed updates (hotfixes before Windows Vista)
//   VII  the installed applications
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostic/diag_info_table.h"
#include "diagnostic/diagnostic_context.h"
#include "diagnostic/process_snapshot.h"
#include "diagnostic/report_file.h"
#include "platform/sysinfo.h"
#include "platform/text.h"

namespace zlv::diagnostic {

// ---------------------------------------------------------------------------
// Constants

// Product values are read into buffers of this many bytes.
inline constexpr std::size_t kProductValueBytes = 510;

// ---------------------------------------------------------------------------
// Records

// "Version:%d.%d.%d.%d" per suite program; empty for a file without a version.
using ProgramVersions = std::array<platform::WideField<25>, kSuitePrograms>;

// ---------------------------------------------------------------------------
// Functions

// The report's Windows path: "C:\Users\<user>\Desktop\ZLVDiagnostic.txt"
// from Windows Vista on, "C:\Documents and Settings\<user>\Desktop\..."
// before; "C:\ZLVDiagnostic.txt" when the user name is empty.
std::string ReportFileWindowsPath(std::uint32_t majorVersion, std::string_view userName);

// The versions of the suite's programs under "<installPath>bin\".
ProgramVersions ReadProgramVersions(std::string_view installPath);

// Section IV's subsections I to III from the table; the power rows' layout
// follows `majorVersion` also when the rows came from the agent.
void WriteSystemInformation(ReportFile& file, const DiagInfoTable& table, std::uint32_t majorVersion,
                            std::uint32_t minorVersion);

// Section IV's subsection IV: six lines per adapter; one block of empty values
// with an all-zero address when the adapter list failed (`adapterError` not 0).
void WriteNetworkInformation(ReportFile& file, int adapterError, const std::vector<platform::AdapterInfo>& adapters);

// The whole report, appended. Notes go to the context's standard output;
// "Failed to open File to write." there when the file cannot be opened.
void WriteDiagnosticReport(DiagnosticContext& context);

}  // namespace zlv::diagnostic
