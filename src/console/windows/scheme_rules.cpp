/*
 * Holds the widget-free rules that the scheme and policy windows consult: which idle times a list
 * offers, how a stored value maps to a list row or a slider position, and whether a typed name may
 * be used. The time lists are built once, on first use, and their rows are lined up with one
 * another, so that a row number taken from one list can serve as the starting row of the next.
 * Lookups fall back to a fixed row when a value is unknown, while the name checks return the first
 * message that applies, or nothing when the name passes.
 */
#include "console/windows/scheme_rules.h"

#include <array>

#include "common/name_validator.h"
#include "console/client/request_builders.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

std::u16string Number(int n) { return platform::Utf8ToUtf16(std::to_string(n)); }

// "After 1 Min", "After N Mins", "After 1 Hr", "After N Hrs", then "Never".
std::vector<std::u16string> MakeList(std::initializer_list<int> minutes, int lastHour) {
  std::vector<std::u16string> entries;
  // A single minute takes the singular form. MakeList({2, 3}, 3) would give After 2 Mins, After 3
  // Mins, After 1 Hr, After 2 Hrs, After 3 Hrs, Never.
  for (const int m : minutes) entries.push_back(m == 1 ? u"After 1 Min" : u"After " + Number(m) + u" Mins");
  entries.push_back(u"After 1 Hr");
  for (int h = 2; h <= lastHour; ++h) entries.push_back(u"After " + Number(h) + u" Hrs");
  // "Never" must stay last: IndexOfMinutes returns the last row as its fallback, and the scheme
  // window takes the last row to be "Never".
  entries.push_back(std::u16string(kNever));
  return entries;
}

// The lock list stops at 30 minutes. MakeList does not fit it, since that adds "After 1 Hr" to
// whatever it builds.
std::vector<std::u16string> MakeLockList() {
  std::vector<std::u16string> entries{u"After 1 Min"};
  for (const int m : {2, 3, 5, 10, 15, 20, 25, 30}) entries.push_back(u"After " + Number(m) + u" Mins");
  entries.push_back(std::u16string(kNever));
  return entries;
}

// The underscore is absent because names may contain it. Letters outside ASCII are not listed
// either and pass this test.
constexpr std::u16string_view kForbidden = u" \"`~!@#$%^&*()-+=[]{};:'|\\<>/?.,";

// The suite's programs, which a rule may not name.
constexpr std::u16string_view kSuitePrograms[] = {
    u"ZelvaneAgentSe.exe",  u"ZelvaneAgentWe.exe",      u"ZelvaneDiagnostic.exe", u"ZelvaneServiceSe.exe",
    u"ZelvaneServiceWe.exe", u"ZelvaneUserInteract.exe", u"ZelvaneConsoleSE.exe",  u"ZelvaneConsoleWE.exe"};

// The files that sit beside the schemes and policies: a name of these would
// be refused by the agent (or would stand for the empty policy).
constexpr std::u16string_view kSettingsFileNames[] = {u"ActiveScheme", u"PowerSchemes", u"ASPolicies",
                                                      kNoPolicy};

const std::u16string kExeExtensionText =
    u"Application\u2019s executable name should be mentioned along with an '.exe' extension.";
constexpr std::u16string_view kExeCaption = u"Application exe name, not valid";

}  // namespace

// The lists are local statics, so the returned reference stays valid for the rest of the run and
// callers may hold on to it.
const std::vector<std::u16string>& TimeEntries(TimeList list) {
  // Row numbers carry over between lists, where the same row of the next list holds a longer time.
  // Row 3 is 10 minutes in kDim and 15 in kMonitorOff; row 2 is 10 minutes in kLogOff, 15 in
  // kStandby and 20 in kHibernate. Adding or removing an entry in one list breaks its match with
  // the others.
  static const std::vector<std::u16string> kDim = MakeList({2, 3, 5, 10, 15, 20, 25, 30, 45}, 6);
  static const std::vector<std::u16string> kMonitorOff = MakeList({3, 5, 10, 15, 20, 25, 30, 45}, 7);
  static const std::vector<std::u16string> kLock = MakeLockList();
  static const std::vector<std::u16string> kHardDisk = MakeList({3, 5, 10, 15, 20, 25, 30, 45}, 5);
  // kLogOff, kStandby and kHibernate have 22 entries each: "Never" is row 21 in all three, and
  // their last hours, 13, 14 and 15, share row 20.
  static const std::vector<std::u16string> kLogOff = MakeList({3, 5, 10, 15, 20, 25, 30, 45}, 13);
  static const std::vector<std::u16string> kStandby = MakeList({5, 10, 15, 20, 25, 30, 45}, 14);
  static const std::vector<std::u16string> kHibernate = MakeList({10, 15, 20, 25, 30, 45}, 15);
  switch (list) {
    case TimeList::kDim: return kDim;
    case TimeList::kMonitorOff: return kMonitorOff;
    case TimeList::kLock: return kLock;
    case TimeList::kHardDisk: return kHardDisk;
    case TimeList::kLogOff: return kLogOff;
    case TimeList::kStandby: return kStandby;
    case TimeList::kHibernate: return kHibernate;
  }
  // Reached only when `list` holds a number outside the enumeration.
  return kDim;
}

int IndexOfMinutes(TimeList list, std::u16string_view minutes) {
  const auto& entries = TimeEntries(list);
  // "Never" stands for 0 and is the fallback: only the timed entries are compared.
  for (std::size_t i = 0; i + 1 < entries.size(); ++i)
    if (MinutesOfEntry(entries[i]) == minutes) return static_cast<int>(i);
  // A time the list does not offer, such as 7 minutes, therefore shows as "Never".
  return static_cast<int>(entries.size()) - 1;
}

// Position 0 is also the answer for a value that matches no level, so a caller that must tell the
// two apart asks IsBrightnessOnScale as well.
int BrightnessPosition(std::u16string_view value) {
  for (int p = 0; p <= 8; ++p)
    if (BrightnessOfPosition(p) == value) return p;
  return 0;
}

bool IsBrightnessOnScale(std::u16string_view value) {
  for (int p = 0; p <= 8; ++p)
    if (BrightnessOfPosition(p) == value) return true;
  return false;
}

// The comparison ignores case, so "balanced" is protected just like "Balanced".
bool IsSchemeDeletable(std::u16string_view name) {
  for (const std::u16string_view builtIn : {u"Balanced", u"MaxPowerSaver", u"Minimum", u"Baseline"})
    if (platform::EqualsNoCase(name, builtIn)) return false;
  return true;
}

bool IsSchemeEditable(std::u16string_view name) { return !platform::EqualsNoCase(name, u"Baseline"); }

// An empty name gives false; CheckNewName refuses it with a test of its own.
bool HasForbiddenNameCharacter(std::u16string_view name) {
  for (const char16_t c : name)
    if (c < 0x20 || c == 0x7F || kForbidden.find(c) != std::u16string_view::npos) return true;
  return false;
}

Warning ForbiddenCharacterWarning(NameKind kind) {
  if (kind == NameKind::kScheme)
    return {u"Please follow the rules listed below while entering a 'Scheme Name':\n\n (1) Only alphanumeric and "
            u"underscore characters are allowed.\n (2) Name cannot begin or end with an Underscore ('_').\n (3) Can "
            u"have up to 32 characters.",
            u"Invalid Scheme Name "};
  return {u"Please follow the rules listed below while entering a 'Policy Name':\n\n (1) Only alphanumeric and "
          u"underscore ('_') characters are allowed.\n (2) Name cannot begin or end with an Underscore.\n (3) Can "
          u"have up to 32 characters.",
          u"Invalid policy name "};
}

std::optional<Warning> CheckNewName(NameKind kind, std::u16string_view name,
                                    const std::vector<std::u16string>& existing) {
  const bool scheme = kind == NameKind::kScheme;
  const std::u16string field = scheme ? u"'Power Scheme Name'" : u"'Policy Name'";
  const std::u16string invalid = scheme ? u"Invalid scheme name " : u"Invalid Policy name ";
  // This test must come first, because front() and back() below are undefined on an empty view.
  if (name.empty()) return Warning{field + u" cannot be blank.\nPlease enter a valid name.", u"Blank Input "};
  // A lone underscore would also fail the next test; checking it here gives it a message of its
  // own.
  if (name == u"_") return Warning{field + u" cannot be only underscore.\nPlease enter a valid name.", invalid};
  if (name.front() == u'_')
    return Warning{field + u" cannot begin with underscore.\nPlease enter a valid name.", invalid};
  if (name.back() == u'_') return Warning{field + u" cannot end with underscore.\nPlease enter a valid name.", invalid};
  for (const std::u16string& other : existing)
    if (platform::EqualsNoCase(other, name)) {
      if (scheme)
        return Warning{u"Cannot use an already existing scheme name.\nPlease try some other name.",
                       u"Scheme name already present "};
      return Warning{u"Cannot use an already existing policy name.\nPlease try some other name.",
                     u"Policy name already present "};
    }
  // What the checks above let through and the agent refuses as a file name.
  if (HasForbiddenNameCharacter(name)) return ForbiddenCharacterWarning(kind);
  if (!IsPlainFileName(name))
    return Warning{field + u" cannot be a device name such as CON, PRN, AUX, NUL, COM1 or LPT1.\nPlease enter a "
                           u"valid name.",
                   invalid};
  for (const std::u16string_view reserved : kSettingsFileNames)
    if (platform::EqualsNoCase(name, reserved))
      return Warning{field + u" cannot be '" + std::u16string(reserved) +
                         u"': the name is kept for the settings files.\nPlease try some other name.",
                     invalid};
  return std::nullopt;
}

std::optional<ExeNameVerdict> CheckExeName(std::u16string_view name, const std::vector<std::u16string>& listed) {
  const std::u16string caption(kExeCaption);
  if (name.empty())
    return ExeNameVerdict{{u"Please mention an application's executable file name.", u"No Application name "}};
  for (const std::u16string_view program : kSuitePrograms)
    if (platform::EqualsNoCase(name, program))
      return ExeNameVerdict{{u"Zelvane Application\u2019s Executable cannot be mentioned for tracking.\nPlease "
                             u"mention executable files other than Zelvane.",
                             caption}};
  // Without this test the bare name would fall through to the message about the missing extension.
  if (platform::EqualsNoCase(name, u"Zelvane"))
    return ExeNameVerdict{{u"Zelvane process cannot be mentioned for tracking.\nPlease mention process other than "
                           u"Zelvane.",
                           u"Process name, not valid"}};
  // This also protects the substr below, whose start, size() - 4, would wrap around for a shorter
  // name. ".exe" alone has four characters and stops here, while "a.exe" goes on.
  if (name.size() <= 4) return ExeNameVerdict{{kExeExtensionText, caption}};
  // resetEditor is false here and for a trailing space, so the typed name can stay in the editor
  // to be corrected.
  if (name.front() == u' ')
    return ExeNameVerdict{
        {u"Application\u2019s executable name cannot begin with space.\nPlease enter a valid name.", caption}, false};
  if (name.back() == u' ')
    return ExeNameVerdict{
        {u"Application\u2019s executable name cannot end with space.\nPlease enter a valid name.", caption}, false};
  if (!platform::EqualsNoCase(name.substr(name.size() - 4), u".exe"))
    return ExeNameVerdict{{kExeExtensionText, caption}};
  for (const std::u16string& other : listed)
    if (platform::EqualsNoCase(other, name))
      return ExeNameVerdict{{u"Application ' " + std::u16string(name) +
                                 u" ' already exists, please enter different application name.",
                             u"Application name already in the list "}};
  return std::nullopt;
}

}  // namespace zlv::console
