// The pattern every settings file follows, read and written.
//
// Reader: in file mode (any mode but 1) it loads the file under the install
// folder and takes the element children of its root ("//Root/*"); in request
// mode (1) it loads the request text and takes the children of `details`
// ("//details/*"). Children are taken by position, never by name; positions
// past the record's fields are ignored and missing ones leave their fields as
// they were. It leaves a status reply: success, or the failure "Query Message
// Mismatch" when the text or file does not parse.
//
// Writer: mode 0 saves the file (root element, each child followed by "\n\t"),
// replacing it whole; mode 1 renders the same children as the `details` of a
// success reply.
//
// Flat records are described by a table of FieldRule, one per position.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/reply_envelope.h"
#include "common/xmlutils.h"
#include "platform/text.h"

namespace zlv {

inline constexpr int kModeFile = 0;
inline constexpr int kModeRequest = 1;

// What distinguishes one settings file.
struct SettingsFileLayout {
  const char* relativePath;  // under the install folder, Windows form: "conf\\hconfig.xml"
  const char* root;          // root element of the file: "Hostsettings"
  const char* loadMessage;   // logged when it does not parse: "failed to load HostXml"
  const char* readerCatch;   // the reader's catch line: "#37\tCode:%s"
  const char* writerCatch = "#44\tCode:%s";
};

// How a read ended.
enum class ReadOutcome {
  kNoDocument,  // no document could be made: nothing changed, no reply
  kLoadFailed,  // the load call failed: nothing changed, no reply
  kNotParsed,   // error line and failure reply "Query Message Mismatch"
  kNoNodeList,  // error line and failure reply "Query Message Mismatch"
  kStepFailed,  // a node could not be fetched: fields so far kept, no reply
  kException,   // catch line: fields so far kept, no reply
  kRead,        // every node taken; success reply
};

// Leaves the failure reply "Query Message Mismatch" in `reply`; returns `outcome`.
ReadOutcome MismatchReply(std::u16string& reply, const ConsoleRequest& request,
                          ReadOutcome outcome = ReadOutcome::kNotParsed);

// The load step of every reader: loads `requestXml` in mode 1, else the file
// `file`, into `doc`. Empty when the document is loaded; otherwise how the
// read ends: kLoadFailed when the load call failed (its HRCALL line printed,
// no reply), kNotParsed when the text does not parse (ReportParseError with
// `loadMessage`, and the failure reply "Query Message Mismatch" in `reply`).
std::optional<ReadOutcome> LoadSettingsDocument(XmlDoc& doc, std::u16string_view requestXml, int mode,
                                                const std::filesystem::path& file, const char* loadMessage,
                                                std::u16string& reply, const ConsoleRequest& request);

// The generic reader: calls `take(position, text)` for each element child in
// document order and makes the status reply into `reply`.
ReadOutcome ReadSettingsNodes(const SettingsFileLayout& layout, std::u16string_view requestXml, int mode,
                              std::u16string& reply, const ConsoleRequest& request,
                              const std::function<void(std::size_t, std::u16string_view)>& take);

// The file's root in mode 0 or the reply's `details` in mode 1, ready for
// children; Finish saves or serialises.
class SettingsWriter {
 public:
  SettingsWriter(const SettingsFileLayout& layout, int mode, const ConsoleRequest& request);
  // None when the document or its frame could not be made.
  XmlNode parent() const { return parent_; }
  XmlDoc* doc() const { return doc_.get(); }
  // Mode 0: saves the file when `saveCondition` holds (false: nothing is
  // written). Mode 1: puts the reply into `output`. On failure `output` and
  // the file stay as they were. True when a file was saved or a reply made.
  bool Finish(std::u16string& output, bool saveCondition = true);

 private:
  const SettingsFileLayout& layout_;
  int mode_;
  std::unique_ptr<XmlDoc> doc_;
  XmlNode parent_;
};

// ---------------------------------------------------------------------------
// Flat records

template <class Record>
struct FieldRule {
  const char* element;                           // the name the writer gives the child
  void (*read)(Record&, std::u16string_view);    // takes the child's text into the record
  std::u16string (*write)(const Record&);        // the child's text for the writer
};

namespace detail {
template <class M>
struct MemberTraits;
template <class R, class T>
struct MemberTraits<T R::*> {
  using Record = R;
  using Type = T;
};
}  // namespace detail

// A wide text field, stored and written as it is (cut at the field's width).
template <auto Member>
constexpr FieldRule<typename detail::MemberTraits<decltype(Member)>::Record> TextField(const char* element) {
  using R = typename detail::MemberTraits<decltype(Member)>::Record;
  return {element, [](R& r, std::u16string_view t) { (r.*Member) = t; },
          [](const R& r) { return (r.*Member).str(); }};
}

// An int32 field: read with strtol semantics, written with "%d".
template <auto Member>
constexpr FieldRule<typename detail::MemberTraits<decltype(Member)>::Record> IntField(const char* element) {
  using R = typename detail::MemberTraits<decltype(Member)>::Record;
  return {element, [](R& r, std::u16string_view t) { r.*Member = platform::ParseInt32(t); },
          [](const R& r) { return platform::FormatC16("%d", static_cast<int>(r.*Member)); }};
}

// Reads a flat record by the positions of `rules`.
template <class Record>
ReadOutcome ReadSettings(const SettingsFileLayout& layout, std::span<const FieldRule<Record>> rules,
                         std::u16string_view requestXml, std::u16string& reply, Record& record, int mode,
                         const ConsoleRequest& request) {
  return ReadSettingsNodes(layout, requestXml, mode, reply, request, [&](std::size_t i, std::u16string_view text) {
    if (i < rules.size()) rules[i].read(record, text);
  });
}

// Writes a flat record: every rule's child with AddTextElementNewline.
// Returns what SettingsWriter::Finish returns.
template <class Record>
bool WriteSettings(const SettingsFileLayout& layout, std::span<const FieldRule<Record>> rules, const Record& record,
                   int mode, std::u16string& output, const ConsoleRequest& request, bool saveCondition = true) {
  return Guarded(layout.writerCatch, false, [&] {
    SettingsWriter writer(layout, mode, request);
    if (!writer.parent()) return false;
    for (const auto& rule : rules) AddTextElementNewline(writer.parent(), rule.element, rule.write(record));
    return writer.Finish(output, saveCondition);
  });
}

}  // namespace zlv
