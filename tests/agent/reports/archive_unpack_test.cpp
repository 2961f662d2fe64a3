/*
 * Tests how a signed update archive is checked and unpacked: the manifest text on its own, then
 * Unzip2Folder on real zip files, then the limit on the unpacked size. The archive tests share a
 * fixture whose temporary folder holds the archive, the destination and the publisher's public
 * key. A test there builds signed entries, writes the zip, may alter it, then unpacks and compares
 * the result with the files on disk. The order counts: an edit before the zip is written changes
 * the entries, a change after it works on the finished archive.
 */
#include "agent/reports/archive_unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "agent/reports/update_archive.h"
#include "platform/text.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace zlv;
using testing_support::SignedUpdate;
using testing_support::UpdateFile;
using testing_support::ZipEntries;

// SHA-256 of "abc" and of "" (the standard's examples).
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The separator is the two characters after the 64 digits, so a path may hold spaces of its own,
// as "de strings.txt" does. Two paths may share a digest: entries 0 and 2 both carry kAbc.
TEST(UpdateManifest, reads_each_line_as_a_digest_and_the_path_it_binds) {
  const ManifestParse parse =
      ParseUpdateManifest(kAbc + "  Setup1/ZelvaneSetup.exe\n" + kEmpty + "  Setup1/lang/de strings.txt\n" + kAbc +
                          "  HwSwitch64.exe\n");
  ASSERT_TRUE(parse.ok) << parse.error;
  ASSERT_EQ(parse.entries.size(), 3u);
  EXPECT_EQ(parse.entries[0].path, "Setup1/ZelvaneSetup.exe");
  EXPECT_EQ(platform::HexLower(parse.entries[0].digest), kAbc);
  EXPECT_EQ(parse.entries[1].path, "Setup1/lang/de strings.txt");
  EXPECT_EQ(platform::HexLower(parse.entries[1].digest), kEmpty);
  EXPECT_EQ(parse.entries[2].path, "HwSwitch64.exe");
}

TEST(UpdateManifest, refuses_the_whole_text_at_the_first_line_at_fault) {
  const std::string ok = kAbc + "  Setup1/ZelvaneSetup.exe\n";
  struct Case {
    std::string text;
    std::size_t line;
    std::string error;
  };
  // The cases also fix which check speaks first. kAbc.substr(2) has 62 digits, so the two spaces
  // are not at offset 64 and the line's shape is at fault; "BA" in front makes it 64 characters
  // again, and only the digits are wrong. Folder parts are compared without case too:
  // "SETUP1/b.exe" clashes with "Setup1" although the two files have different names. The file and
  // folder clash is found in either order of the lines.
  const std::vector<Case> cases = {
      {"", 1, "no files listed"},
      {ok + kAbc + "  HwSwitch64.exe", 2, "the last line does not end in LF"},
      {ok + "\n", 2, "not a digest, two spaces and a path"},
      {kAbc + " Setup1/a.exe\n", 1, "not a digest, two spaces and a path"},
      {kAbc + "  \n", 1, "not a digest, two spaces and a path"},
      {kAbc + "\tSetup1/a.exe\n", 1, "not a digest, two spaces and a path"},
      {kAbc.substr(2) + "  Setup1/a.exe\n", 1, "not a digest, two spaces and a path"},
      {"BA" + kAbc.substr(2) + "  Setup1/a.exe\n", 1,
       "the digest is not 64 lower-case hex digits"},
      {"g" + kAbc.substr(1) + "  Setup1/a.exe\n", 1, "the digest is not 64 lower-case hex digits"},
      {ok + kAbc + "  /etc/cron.d/x\n", 2, "an absolute path"},
      {kAbc + "  ../ZelvaneAgentSe.exe\n", 1, "a \".\" or \"..\" part in the path"},
      {kAbc + "  Setup1/../../x\n", 1, "a \".\" or \"..\" part in the path"},
      {kAbc + "  ./Setup1/a.exe\n", 1, "a \".\" or \"..\" part in the path"},
      {kAbc + "  Setup1\\a.exe\n", 1, "a \"\\\" in the path"},
      {kAbc + "  C:/Windows/a.exe\n", 1, "a \":\" in the path (a drive or stream name)"},
      {kAbc + "  Setup1//a.exe\n", 1, "an empty part in the path"},
      {kAbc + "  Setup1/\n", 1, "an empty part in the path"},
      {kAbc + "  Setup1/a.exe\r\n", 1, "a control character in the path"},
      {ok + ok, 2, "\"Setup1/ZelvaneSetup.exe\" is listed twice"},
      {ok + kEmpty + "  Setup1/zelvanesetup.EXE\n", 2,
       "\"Setup1/zelvanesetup.EXE\" differs only by case from \"Setup1/ZelvaneSetup.exe\""},
      {ok + kEmpty + "  SETUP1/b.exe\n", 2, "\"SETUP1\" differs only by case from \"Setup1\""},
      {ok + kEmpty + "  Setup1/ZelvaneSetup.exe/x\n", 2, "\"Setup1/ZelvaneSetup.exe\" is both a file and a folder"},
      {kEmpty + "  Setup1\n" + ok, 2, "\"Setup1\" is both a file and a folder"},
      {ok + kAbc + "  updatemanifest.SHA256\n", 2, "the manifest lists itself or its signature"},
      {ok + kAbc + "  UpdateManifest.sha256.sig\n", 2, "the manifest lists itself or its signature"},
  };
  for (const Case& c : cases) {
    const ManifestParse parse = ParseUpdateManifest(c.text);
    EXPECT_FALSE(parse.ok) << c.text;
    EXPECT_TRUE(parse.entries.empty()) << c.text;
    EXPECT_EQ(parse.line, c.line) << c.text;
    EXPECT_EQ(parse.error, c.error) << c.text;
  }
}

// Holds the three paths an unpack needs and the key that signs the update. The constructor's body
// runs after the members are built, so it can already use dir_ and publisher_. The destination is
// created empty because a missing one is refused just like a filled one.
class UpdateArchiveUnpack : public ::testing::Test {
 protected:
  UpdateArchiveUnpack() {
    fs::create_directories(destination());
    testing_support::WriteFileBytes(key(), publisher_.PublicPem());
  }

  fs::path archive() const { return dir_.path() / "UpdateFiles.zip"; }
  fs::path destination() const { return dir_.path() / "UpdateStaging"; }
  fs::path key() const { return dir_.path() / "UpdatePublisherKey.pem"; }

  // A test that leaves the bound out runs against the shipped limit; the bomb test passes 1 MiB in
  // two of its cases, so that 8 MiB of zeros is already too much.
  UpdateUnpack Unpack(std::uint64_t bound = kUpdateUnpackedBound) const {
    return Unzip2Folder(platform::Utf8ToUtf16(archive().string()), platform::Utf8ToUtf16(destination().string()),
                        key(), bound);
  }
  // Every file under the destination with its content.
  std::map<std::string, std::string> Unpacked() const {
    // Keyed by the path relative to the destination, with "/" as separator, so the map compares
    // directly with manifest paths and does not depend on the order in which the folder is walked.
    // Folders are left out, so an empty folder does not show here.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(destination()))
      if (entry.is_regular_file())
        files[entry.path().lexically_relative(destination()).generic_string()] =
            testing_support::ReadFileBytes(entry.path());
    return files;
  }

  testing_support::TempDir dir_;
  testing_support::SigningKey publisher_;
  // The contents are 17, 5 and 13 bytes long; the byte count of a full unpack, 35, rests on these
  // lengths.
  const std::vector<UpdateFile> files_ = {{"Setup1/ZelvaneSetup.exe", "#!/bin/sh\nexit 0\n"},
                                          {"Setup1/lang/de.txt", "Hallo"},
                                          {"HwSwitch64.exe", "device switch"}};
};

TEST_F(UpdateArchiveUnpack, unpacks_the_listed_files_with_their_folders) {
  ZipEntries entries = SignedUpdate(files_, publisher_);
  // Entries 0 and 1 are the manifest and its signature, so the folder entries go in behind them.
  // They are not in the manifest themselves, but are accepted because listed files lie in them,
  // and they do not appear in result.files.
  entries.insert(entries.begin() + 2, {{"Setup1/", ""}, {"Setup1/lang/", ""}});
  testing_support::WriteZip(archive(), entries);
  const UpdateUnpack result = Unpack();
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.files, (std::vector<std::string>{"Setup1/ZelvaneSetup.exe", "Setup1/lang/de.txt", "HwSwitch64.exe"}));
  EXPECT_EQ(result.bytes, 17u + 5u + 13u);
  // The manifest and its signature stay in the archive.
  EXPECT_EQ(Unpacked(), (std::map<std::string, std::string>{{"Setup1/ZelvaneSetup.exe", "#!/bin/sh\nexit 0\n"},
                                                            {"Setup1/lang/de.txt", "Hallo"},
                                                            {"HwSwitch64.exe", "device switch"}}));
}

// A small download may unpack to far more than it holds. The sizes the files
// state are added up before anything is written; a file that yields more
// than it stated is stopped there, so what is written stays within the
// bound whatever the archive says.
TEST_F(UpdateArchiveUnpack, a_compressed_bomb_is_refused_before_or_while_unpacking) {
  // 8 << 20 is 8388608 bytes: eight times the bound of 1 << 20 used below, yet well under the
  // shipped bound of 268435456.
  const std::string zeros(8 << 20, '\0');  // deflates to some 8 KB
  const std::vector<UpdateFile> bomb = {{"Setup1/ZelvaneSetup.exe", "#!/bin/sh\nexit 0\n"},
                                        {"Setup1/zeros.bin", zeros}};
  struct Case {
    const char* name;
    std::optional<std::uint32_t> stated;  // the size the archive states for zeros.bin; none: its own
    std::uint64_t bound;
    std::string error;
    std::uint64_t mostWritten;
  };
  // The first case adds up to 17 + 8388608 = 8388625 bytes, over 1048576, and the second to 17 +
  // 1073741824, over 268435456, so both stop before a byte is written. The third states only 17 +
  // 1000 = 1017 bytes and passes the sum, so it can only be caught while zeros.bin is being
  // unpacked, after at most 1017 bytes.
  const std::vector<Case> cases = {
      {"more than the bound, stated honestly", std::nullopt, 1 << 20,
       "the files state more than the bound of 1048576 bytes", 0},
      {"a gigabyte stated, against the shipped bound", 1u << 30, kUpdateUnpackedBound,
       "the files state more than the bound of 268435456 bytes", 0},
      {"a small size stated, a lie", 1000, 1 << 20, "Setup1/zeros.bin: holds more than the 1000 bytes it states",
       17 + 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An unpack refuses a destination that is missing or not empty, so each case gets a new one,
    // whatever the case before it left.
    fs::remove_all(destination());
    fs::create_directories(destination());
    testing_support::WriteZip(archive(), SignedUpdate(bomb, publisher_));
    ASSERT_LT(fs::file_size(archive()), 64u << 10);
    // The manifest binds digests to paths but holds no sizes, so changing the stated size in the
    // zip leaves the signature valid, and the refusal has to come from the size checks.
    if (c.stated) testing_support::StateEntrySize(archive(), "Setup1/zeros.bin", *c.stated);
    const UpdateUnpack result = Unpack(c.bound);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error);
    EXPECT_LE(result.bytes, c.mostWritten);
    // Only whole files that passed are left; nothing of the bomb.
    const auto unpacked = Unpacked();
    EXPECT_FALSE(unpacked.contains("Setup1/zeros.bin"));
    EXPECT_LE(unpacked.size(), 1u);
  }
}

// What the archive holds beside the manifest: every entry is the manifest,
// its signature, a listed file or a folder of one, each name once.
TEST_F(UpdateArchiveUnpack, refuses_an_archive_that_holds_what_the_manifest_does_not_say_before_writing) {
  // edit runs on the entries before the zip is written, tamper on the file afterwards. Either may
  // be empty, which the loop tests before calling it.
  struct Case {
    const char* name;
    std::function<void(ZipEntries&)> edit;            // changes the signed update's entries
    std::function<void(const fs::path&)> tamper = {};  // changes the archive written
    std::string error;
  };
  // Has to be a different key from publisher_: its update is well formed and correctly signed, and
  // fails only because key() holds the other public key.
  const testing_support::SigningKey stranger;
  // The name is captured by value because the returned function runs later, from the table, when
  // the argument is gone.
  const auto add = [](std::string name) {
    return [name](ZipEntries& entries) { entries.emplace_back(name, name.ends_with('/') ? "" : "content"); };
  };
  const auto remove = [](std::size_t index) {
    return [index](ZipEntries& entries) { entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index)); };
  };
  const auto stateSize = [](std::string name, std::uint32_t size) {
    return [name, size](const fs::path& archive) { testing_support::StateEntrySize(archive, name, size); };
  };
  // A second "HwSwitch64.exe" is made by adding a name of the same length and renaming it in the
  // finished zip. The two size cases lie on either side of the truth: (1 << 20) + 1 is one byte
  // over the manifest's bound and is refused on the stated size alone, while 10 is less than the
  // 90 bytes of the first manifest line, so reading has to stop at the stated size.
  const std::vector<Case> cases = {
      {"a file's name twice", add("HwSwitch64.exx"),
       [](const fs::path& archive) { testing_support::RenameEntry(archive, "HwSwitch64.exx", "HwSwitch64.exe"); },
       "HwSwitch64.exe: in the archive twice"},
      {"a folder no listed file is in", add("Setup2/"), {}, "Setup2/: not in the manifest"},
      {"a listed folder named with a backslash", add("Setup1\\"), {}, "Setup1\\: not in the manifest"},
      {"no manifest", remove(0), {}, "no UpdateManifest.sha256 in the archive"},
      {"no signature", remove(1), {}, "no UpdateManifest.sha256.sig in the archive"},
      {"a manifest larger than its bound", {}, stateSize("UpdateManifest.sha256", (1 << 20) + 1),
       "UpdateManifest.sha256: larger than 1048576 bytes"},
      {"a manifest that lies about its size", {}, stateSize("UpdateManifest.sha256", 10),
       "UpdateManifest.sha256: entry UpdateManifest.sha256 holds more than 10 bytes"},
      {"a manifest signed by a stranger", [&](ZipEntries& entries) { entries = SignedUpdate(files_, stranger); }, {},
       "UpdateManifest.sha256: signature does not match"},
      {"not an archive", {}, [](const fs::path& archive) { testing_support::WriteFileBytes(archive, "not a zip"); },
       "cannot open archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZipEntries entries = SignedUpdate(files_, publisher_);
    if (c.edit) c.edit(entries);
    testing_support::WriteZip(archive(), entries);
    if (c.tamper) c.tamper(archive());
    const UpdateUnpack result = Unpack();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error);
    // No bytes and no files together show that the whole list of entries is checked before the
    // first write, not file by file.
    EXPECT_EQ(result.bytes, 0u);
    EXPECT_TRUE(Unpacked().empty());
  }
}

// The archive is valid here, so the destination is the only reason to refuse. A missing folder
// gets the same answer as a filled one: unpacking does not create it.
TEST_F(UpdateArchiveUnpack, unpacks_only_into_an_empty_folder) {
  testing_support::WriteZip(archive(), SignedUpdate(files_, publisher_));
  testing_support::WriteFileBytes(destination() / "left.over", "from before");
  EXPECT_EQ(Unpack().error, "the destination is no empty folder");
  fs::remove_all(destination());
  EXPECT_EQ(Unpack().error, "the destination is no empty folder");
}

TEST(UpdateUnpackBound, is_the_shipped_bound_or_the_free_space_whichever_is_smaller) {
  testing_support::TempDir dir;
  const auto space = fs::space(dir.path());
  EXPECT_EQ(UpdateUnpackBound(dir.path()), std::min<std::uint64_t>(kUpdateUnpackedBound, space.available));
  // For a path that does not exist there is no free space to read, and the shipped bound applies
  // rather than 0.
  EXPECT_EQ(UpdateUnpackBound(dir.path() / "missing"), kUpdateUnpackedBound);
}

// The install copies bin beside it with the new files over it while the
// unpacked files still stand: the bound leaves room for bin's copy and for
// the update twice. A sparse bin file as large as the free space costs no
// disk and leaves no room at all.
TEST(UpdateUnpackBound, counts_the_copy_of_bin_the_install_makes) {
  testing_support::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin / "sub");
  testing_support::WriteFileBytes(bin / "ZelvaneAgentSe.exe", std::string(3000, 'a'));
  testing_support::WriteFileBytes(bin / "sub" / "x.dll", std::string(1000, 'b'));
  // The link must be neither followed nor counted; following it would add the size of /usr to the
  // 3000 + 1000 bytes.
  fs::create_symlink("/usr", bin / "link");
  EXPECT_EQ(FolderBytes(bin), 4000u);
  const std::uint64_t available = fs::space(dir.path()).available;
  const std::uint64_t bound = UpdateUnpackBound(dir.path(), bin);
  EXPECT_LE(bound, kUpdateUnpackedBound);
  // The update is held twice and bin once more. With 1004000 bytes free, and leaving the slack
  // aside, the bound may be at most (1004000 - 4000) / 2 = 500000.
  EXPECT_LE(bound * 2 + 4000, available + 2 * 4096);  // the free space may move a little meanwhile

  {
    const int fd = ::open((bin / "huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // One MiB more than the free space, so a small change in that space meanwhile cannot make the
    // copy fit again.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(available + (1 << 20))), 0);
    ::close(fd);
  }
  // bin now needs more than is free. The sizes are unsigned, so a plain subtraction would wrap to
  // a huge bound; the answer has to stop at 0.
  EXPECT_EQ(UpdateUnpackBound(dir.path(), bin), 0u);
}

}  // namespace
