// Update archives made by tests, the way the publisher makes them: the files,
// the manifest that lists each path with its SHA-256, and the manifest's
// signature by a test key standing for the publisher's (or a stranger's).
#pragma once

#include <string>
#include <vector>

#include "agent/reports/archive_unpack.h"
#include "platform/crypto.h"
#include "support/signing_key.h"
#include "support/zip_files.h"

namespace testing_support {

struct UpdateFile {
  std::string path;  // as it stands in the archive
  std::string content;
};

// One manifest line per file, in order: its SHA-256, two spaces, its path.
inline std::string ManifestOf(const std::vector<UpdateFile>& files) {
  std::string manifest;
  for (const UpdateFile& file : files) {
    platform::Sha256Stream hash;
    hash.Update(file.content);
    manifest += platform::HexLower(*hash.Final()) + "  " + file.path + "\n";
  }
  return manifest;
}

// The entries of an update archive: `manifest` and its signature by
// `signer`, then the files.
inline ZipEntries UpdateEntries(const std::vector<UpdateFile>& files, const std::string& manifest,
                                const SigningKey& signer) {
  ZipEntries entries = {{std::string(zlv::kUpdateManifest), manifest},
                        {std::string(zlv::kUpdateManifestSignature), signer.Sign(manifest)}};
  for (const UpdateFile& file : files) entries.emplace_back(file.path, file.content);
  return entries;
}

// An update archive whose manifest lists exactly its files.
inline ZipEntries SignedUpdate(const std::vector<UpdateFile>& files, const SigningKey& signer) {
  return UpdateEntries(files, ManifestOf(files), signer);
}

}  // namespace testing_support
