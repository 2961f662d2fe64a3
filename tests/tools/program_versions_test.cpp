// Every program the build makes carries the product's version, the project's
// one version number, in the version resource that the platform's
// file-version reader finds (the diagnostic report, the agent's file list and
// the console's About box read it).

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fileversion.h"
#include "product_version.h"

namespace {

TEST(ProgramVersions, every_program_carries_the_product_version) {
  const std::filesystem::path bin = std::filesystem::path(ZLV_BINARY_DIR) / "bin";
  const std::uint32_t high = (zlv::kProductVersionMajor << 16) | zlv::kProductVersionMinor;
  const std::uint32_t low = (zlv::kProductVersionBuild << 16) | zlv::kProductVersionRevision;
  for (const char* program : {"ZelvaneAgentSe.exe", "ZelvaneUserInteract.exe", "ZelvaneService.exe",
                              "ZelvaneDiagnostic.exe", "HwSwitch64.exe", "Zelvane Console"}) {
    SCOPED_TRACE(program);
    const auto version = platform::ReadFixedFileVersion(bin / program);
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->fileVersionMS, high);
    EXPECT_EQ(version->fileVersionLS, low);
    EXPECT_EQ(version->productVersionMS, high);
    EXPECT_EQ(version->productVersionLS, low);
  }
}

}  // namespace
