// The console's layer over the shared XML helpers: the request document that
// every builder fills (declaration, zlvp, request, MessageId, operation, then a
// parameter or a details record, each child on its own indented line), the
// MessageId of a request, and the loading and selection of a reply.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/xmlutils.h"

namespace zlv::console {

// ---------------------------------------------------------------------------
// MessageId

// A new GUID in the registry form: braces, upper-case hexadecimal digits, 38
// characters ("{9A0C...-...}"). Empty when no random bytes can be had; the
// request then goes out with an empty MessageId.
std::u16string NewMessageId();

// ---------------------------------------------------------------------------
// Request documents

// One request under construction. Every step that fails marks the document
// failed (and prints its HRCALL line); Finish then gives nothing, so that a
// record with a missing child, which the agent would read shifted by
// position, never goes out.
class RequestDocument {
 public:
  // The skeleton up to `operation`; `messageId` is NewMessageId() unless given.
  explicit RequestDocument(std::u16string_view operation, std::optional<std::u16string> messageId = std::nullopt,
                           std::string_view operationElement = "operation");

  // One parameter element after `operation` (level 2).
  void AddParameter(std::string_view name, std::u16string_view value);
  // Opens `details` (level 2); its children are added with AddDetail.
  void BeginDetails();
  void AddDetail(std::string_view name, std::u16string_view value);
  // An application entry of a policy inside `details`: an element `name`
  // (level 3) whose children (level 4) are `fields`, in order.
  void AddEntry(std::string_view name, const std::vector<std::pair<std::string_view, std::u16string>>& fields);

  // The document's text, when every step succeeded and the text with its NUL
  // fits `capacityUnits`; none otherwise.
  std::optional<std::u16string> Finish(std::size_t capacityUnits);

  // Nested records inside `details`: elements on their own lines, indented
  // with one tab per `level` (details' children are at level 3).
  XmlNode details() const { return details_; }
  // A new element `name` in `parent`; none (the document failed) when it cannot be made.
  XmlNode AddElement(XmlNode parent, std::string_view name, int level);
  void AddText(XmlNode parent, std::string_view name, std::u16string_view value, int level);
  // The end tag of `element` on its own line at `level`.
  void CloseElement(XmlNode element, int level);

  bool ok() const { return ok_; }

 private:
  std::unique_ptr<XmlDoc> doc_;
  XmlNode root_;
  XmlNode request_;
  XmlNode details_;
  bool ok_ = false;
};

// ---------------------------------------------------------------------------
// Replies

// A parsed reply; none when the text is not a well-formed document (or no
// document could be made).
std::unique_ptr<XmlDoc> LoadReply(std::u16string_view reply);

// The nodes `pattern` selects ("//details[0]/*", indexes from 0), in document
// order; empty when the selection fails or finds nothing.
std::vector<XmlNode> Selected(const XmlDoc& doc, std::string_view pattern);

// `text` cut to at most `maxUnits` UTF-16 units, never between the halves of
// a surrogate pair: what a slot of maxUnits + 1 units (its NUL) holds.
std::u16string Cut(std::u16string_view text, std::size_t maxUnits);

}  // namespace zlv::console
