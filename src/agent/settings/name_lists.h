// The names of all power schemes and of all application policies.
//
//   conf\schemes\PowerSchemes.xml   root PowerSchemeNames, children Scheme_1, Scheme_2, ...
//   conf\policies\ASPolicies.xml    root ASPolicyNames,    children App_1, App_2, ...
//
// The numbers run from 1 without gaps; readers take the children in order and
// never look at their names. The same elements are the `details` of the
// GetPowerSchemes and GetPolicies replies.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/reply_envelope.h"
#include "common/settings_file.h"
#include "platform/text.h"

namespace zlv {

inline constexpr int kSchemeNames = 1;
inline constexpr int kPolicyNames = 2;
inline constexpr int kListWrite = 1;
inline constexpr int kListRemove = 2;

// Slots of a list. The slot after the last name is the operand of the list
// writer, so a list holds 29 names when it is to be changed.
inline constexpr std::size_t kNameSlots = 30;
// Creates are refused once a list holds more than this many names, so the
// agent itself never lets a list grow beyond 26.
inline constexpr std::int32_t kMaxNamesBeforeCreate = 25;

struct NameList {
  std::array<platform::WideField<100>, kNameSlots> Names;
  std::int32_t NameCount = 0;  // 0 to kNameSlots
};

// Reads the list file of `kind` into `list` (children past the 30th are
// ignored). No reply. A missing or unreadable file ("ErrorNo:123\tCode:failed
// to load ListXml") leaves NameCount as it was; callers clear the list first.
void xmlPowerschOrAppparse(int kind, NameList& list);

// Mode 0 saves the list file of `kind`, any other mode writes the list reply
// into `reply`. Operation 1 writes the names of slots 0 to NameCount (that is
// NameCount + 1 names, at most 30); operation 2 writes every name but those
// equal, without regard to case, to the one in slot NameCount, renumbered
// without gaps, and once that list is saved deletes that name's scheme or
// policy file (a name the name check refuses deletes no file; a list that
// could not be saved deletes none). The list itself is not changed.
// True when a file was saved or a reply made; false for a list that has no
// operand slot (NameCount of 30) under operation 2.
bool CreateXml(const NameList& list, std::u16string& reply, int kind, int operation, int mode,
               const ConsoleRequest& request);

// The three ways the list writer is used:
// the list reply over the names as held (NameCount lowered by one for the call);
std::u16string NameListReply(const NameList& list, int kind, const ConsoleRequest& request);
// `name` appended to the list file of `kind`; false when the list has no free slot;
bool AppendNameToFile(const NameList& list, int kind, std::u16string_view name);
// `name` removed from the list file and its scheme or policy file deleted.
bool RemoveNameFromFile(const NameList& list, int kind, std::u16string_view name);

// True when `name` is among the first NameCount names, without regard to case.
bool ListHolds(const NameList& list, std::u16string_view name);

}  // namespace zlv
