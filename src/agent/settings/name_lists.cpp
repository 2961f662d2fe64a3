/*
 * Keeps the lists of scheme and policy names, one XML file for each kind, where `kind` picks the
 * file, the entry prefix and the folder of the named files. The reader fills a NameList, and the
 * writer builds the whole list anew each time. To add or remove a name, a copy of the list is made
 * with that name in the slot right after the counted ones, which the writer takes as its operand.
 * The caller's list is never altered, so after a successful change it no longer matches the file.
 */
#include "agent/settings/name_lists.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/install_path.h"
#include "common/log.h"
#include "common/name_validator.h"
#include "common/settings_file.h"

namespace zlv {
namespace {

const SettingsFileLayout kSchemeListFile{
    .relativePath = "conf\\schemes\\PowerSchemes.xml",
    .root = "PowerSchemeNames",
    .loadMessage = "failed to load ListXml",
    .readerCatch = "#36\tCode:%s",
};
const SettingsFileLayout kPolicyListFile{
    .relativePath = "conf\\policies\\ASPolicies.xml",
    .root = "ASPolicyNames",
    .loadMessage = "failed to load ListXml",
    .readerCatch = "#36\tCode:%s",
};

const SettingsFileLayout& ListFileLayout(int kind) { return kind == kPolicyNames ? kPolicyListFile : kSchemeListFile; }

// Numbers start at 1, so slot 0 is written as "Scheme_1" or "App_1".
std::string EntryName(int kind, std::size_t number) {
  return platform::FormatC(kind == kPolicyNames ? "App_%d" : "Scheme_%d", static_cast<int>(number));
}

// The scheme's or policy's own file, deleted with its list entry.
void DeleteNamedFile(int kind, std::u16string_view name) {
  // The name becomes part of a path that is then deleted, so the check has to come before the path
  // is built. A refused name leaves the file in place without an error to the caller.
  if (!IsAcceptedSettingsName(name, NameUse::kDelete)) return;
  const std::string folder = kind == kPolicyNames ? "conf\\policies\\" : "conf\\schemes\\";
  std::error_code ec;
  std::filesystem::remove(InstallFile(folder + platform::Utf16ToUtf8(name) + ".xml"), ec);  // a missing file is fine
}

// Brings NameCount into 0 to kNameSlots, so loops up to this value stay inside Names even when the
// record holds a negative or oversized count.
std::size_t Count(const NameList& list) {
  return static_cast<std::size_t>(std::clamp<std::int32_t>(list.NameCount, 0, kNameSlots));
}

}  // namespace

void xmlPowerschOrAppparse(int kind, NameList& list) {
  TraceScope trace("xmlPowerschOrAppparse");
  std::u16string unused;
  std::size_t taken = 0;
  const ReadOutcome outcome =
      ReadSettingsNodes(ListFileLayout(kind), u"", kModeFile, unused, ConsoleRequest{},
                        [&](std::size_t i, std::u16string_view text) {
                          // Entries beyond the last slot are skipped while the read goes on, so an
                          // overlong file still gives a full list.
                          if (i >= kNameSlots) return;
                          list.Names[i] = text;
                          taken = i + 1;
                        });
  // After a failed read NameCount keeps its old value, so a caller that wants an empty list in
  // that case must pass one in.
  if (outcome == ReadOutcome::kRead) list.NameCount = static_cast<std::int32_t>(taken);
}

bool CreateXml(const NameList& list, std::u16string& reply, int kind, int operation, int mode,
               const ConsoleRequest& request) {
  TraceScope trace("CreateXml");
  return Guarded("#44\tCode:%s", false, [&] {
    // Slot NameCount is the operand; with every slot in use there is none.
    const bool hasOperand = list.NameCount >= 0 && list.NameCount < static_cast<std::int32_t>(kNameSlots);
    // Without this test a remove on a full list would take its operand from one place past the end
    // of Names.
    if (operation == kListRemove && !hasOperand) return false;
    SettingsWriter writer(ListFileLayout(kind), mode, request);
    if (!writer.parent()) return false;
    if (operation == kListWrite) {
      // A write includes the operand: NameCount 2 writes slots 0, 1 and 2. NameCount -1 has no
      // operand and counts as 0, so nothing is written, which is how an empty list is expressed.
      const std::size_t written = hasOperand ? Count(list) + 1 : Count(list);
      for (std::size_t i = 0; i < written; ++i)
        AddTextElementNewline(writer.parent(), EntryName(kind, i + 1), list.Names[i].view());
    } else if (operation == kListRemove) {
      const std::u16string_view removed = list.Names[Count(list)].view();
      std::size_t number = 0;
      for (std::size_t i = 0; i < Count(list); ++i) {
        if (platform::EqualsNoCase(list.Names[i].view(), removed)) continue;
        // The number goes up only for entries that are kept, so no gap is left. Removing "b" from
        // A, B, C writes A as entry 1 and C as entry 2.
        AddTextElementNewline(writer.parent(), EntryName(kind, ++number), list.Names[i].view());
      }
      // The list goes first and the file after it: a crash between the two
      // leaves a file that no list names, never a listed name without a file.
      if (!writer.Finish(reply)) return false;
      // In request mode only a reply is made, so the named file must stay.
      if (mode == kModeFile) DeleteNamedFile(kind, removed);
      return true;
    }
    return writer.Finish(reply);
  });
}

std::u16string NameListReply(const NameList& list, int kind, const ConsoleRequest& request) {
  NameList shown = list;
  // Lowered by one because the writer adds the operand slot back. Three names give NameCount 2 and
  // three entries; an empty list gives -1 and none; a full list ends exactly at the last slot.
  shown.NameCount = static_cast<std::int32_t>(Count(list)) - 1;
  std::u16string reply;
  CreateXml(shown, reply, kind, kListWrite, kModeRequest, request);
  return reply;
}

bool AppendNameToFile(const NameList& list, int kind, std::u16string_view name) {
  if (Count(list) >= kNameSlots) return false;
  NameList changed = list;
  // NameCount stays at the old count, since the writer itself takes in the slot after it. Raising
  // it here would write one entry too many. Repeats are not looked for; ListHolds answers that.
  changed.NameCount = static_cast<std::int32_t>(Count(list));
  changed.Names[Count(list)] = name;
  std::u16string unused;
  return CreateXml(changed, unused, kind, kListWrite, kModeFile, ConsoleRequest{});
}

bool RemoveNameFromFile(const NameList& list, int kind, std::u16string_view name) {
  // The entries of the name go first, so that even a full list has a slot for
  // the operand; the writer then drops nothing more.
  NameList changed;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < Count(list); ++i)
    if (!platform::EqualsNoCase(list.Names[i].view(), name)) changed.Names[kept++] = list.Names[i].view();
  // Reached only when the list is full and does not hold the name. In a shorter list an unknown
  // name still goes through: the same entries are written again and the deletion of its file is
  // tried.
  if (kept >= kNameSlots) return false;
  changed.NameCount = static_cast<std::int32_t>(kept);
  changed.Names[kept] = name;
  std::u16string unused;
  return CreateXml(changed, unused, kind, kListRemove, kModeFile, ConsoleRequest{});
}

// Compares without regard to case, as the removal does, so a name found here is also one that
// RemoveNameFromFile will match.
bool ListHolds(const NameList& list, std::u16string_view name) {
  for (std::size_t i = 0; i < Count(list); ++i)
    if (platform::EqualsNoCase(list.Names[i].view(), name)) return true;
  return false;
}

}  // namespace zlv
