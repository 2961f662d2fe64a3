/*
 * Checks that MaskSecretElements replaces a password with eight asterisks and leaves the rest of a
 * request unchanged. The first test finds secrets by element name, including in malformed XML. The
 * other two find them by position, since the request readers go by place: the sixth child for the
 * proxy operation and the ninth for the device operation. The tests build a sent and an expected
 * text from the same parts, so the two differ just where the mask belongs.
 */
#include "agent/requests/secret_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.h"
#include "support/replies.h"

namespace {

using testing_support::Details;
using testing_support::RequestXml;

// Requests as the console sends them, and texts that only look like them:
// the secret's text never reaches the print, whatever its length or form,
// and everything else stays as it stood.
TEST(SecretMask, secret_elements_are_masked_and_the_rest_is_printed_as_it_stands) {
  struct Case {
    const char* name;
    std::u16string xml;
    std::u16string printed;
  };
  using Children = std::vector<std::pair<std::string, std::string>>;
  // Sent and expected requests both go through this builder, so a mismatch in a row comes from the
  // masking and not from the surrounding XML.
  const auto request = [](const std::string& operation, const Children& details) {
    return RequestXml(operation, Details(details));
  };
  const auto text = [](const char* utf8) { return platform::Utf8ToUtf16(utf8); };
  // The mask has a fixed length, so it does not give away the length of the secret, and an empty
  // password stays empty. Names match as a whole, without regard to case or prefix:
  // BiosSettingsPassword and PPasswordprotected hold switches and keep their values. A secret ends
  // at its own closing tag, not at one inside CDATA or at a stray end tag of another element. If
  // it is never closed, everything up to the end of the text is masked, including the partial
  // "</d" in the last row.
  const std::vector<Case> cases = {
      {"a proxy request",
       request("ApplyProxySettings", {{"UseProxy", "YES"}, {"ProxyServer", "proxy.corp"}, {"ProxyPort", "3128"},
                                      {"UseAuthentication", "YES"}, {"UserName", "jdoe"},
                                      {"Password", "Tr0ub4dor&amp;3"}, {"SavePassword", "YES"}}),
       request("ApplyProxySettings", {{"UseProxy", "YES"}, {"ProxyServer", "proxy.corp"}, {"ProxyPort", "3128"},
                                      {"UseAuthentication", "YES"}, {"UserName", "jdoe"}, {"Password", "********"},
                                      {"SavePassword", "YES"}})},
      {"a BIOS password among the device switches",
       request("ApplyDeviceSettings",
               {{"FireWall", "YES"}, {"BiosSettingsPassword", "NO"}, {"BiosPassWord", "x"}, {"WLAN", "NA"}}),
       request("ApplyDeviceSettings",
               {{"FireWall", "YES"}, {"BiosSettingsPassword", "NO"}, {"BiosPassWord", "********"}, {"WLAN", "NA"}})},
      {"a request with none", request("ApplyPowerScheme", {{"Shutdownflag", "YES"}, {"PPasswordprotected", "YES"}}),
       request("ApplyPowerScheme", {{"Shutdownflag", "YES"}, {"PPasswordprotected", "YES"}})},
      {"no password given", text("<details><Password></Password><Password/></details>"),
       text("<details><Password></Password><Password/></details>")},
      {"names in another case, with a prefix and attributes",
       text("<d><PASSWORD>a</PASSWORD><x:biospassword a=\"1>2\">b</x:biospassword></d>"),
       text("<d><PASSWORD>********</PASSWORD><x:biospassword a=\"1>2\">********</x:biospassword></d>")},
      {"a closing tag within CDATA, and nested elements",
       text("<d><Password><![CDATA[a</Password>b]]><i>c</i>d</Password><n>1</n></d>"),
       text("<d><Password>********</Password><n>1</n></d>")},
      {"a secret's tag in a comment is no element", text("<!-- <Password> --><d><UserName>jdoe</UserName></d>"),
       text("<!-- <Password> --><d><UserName>jdoe</UserName></d>")},
      {"a broken tag before the secret", text("<d>< <Password>secret</Password></d>"),
       text("<d>< <Password>********</Password></d>")},
      {"a stray end tag within the secret", text("<d><Password>sec</d>ret</Password></d>"),
       text("<d><Password>********</Password></d>")},
      {"a secret left open", text("<d><Password>secret</d"), text("<d><Password>********")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::Utf16ToUtf8(zlv::MaskSecretElements(c.xml)), platform::Utf16ToUtf8(c.printed)) << c.name;
}

// The readers of both requests take their children by place: whatever
// element stands at the password's place is the password, and only that one
// is masked. Each row renames one place of the proxy record (the last row
// every place); the printed text keeps every other element as it stood.
TEST(SecretMask, the_proxy_password_is_masked_at_the_readers_place_whatever_its_name) {
  const std::vector<std::string> names = {"UseProxy", "ProxyServer", "ProxyPort",   "UseAuthentication",
                                          "UserName", "Password",    "SavePassword"};
  // Builds the seven proxy children with the one at index `renamed` called Field0 to Field6, or
  // all of them when `renamed` is 7. With `masked` set, the value at index 5 is the mask whatever
  // the name there; the other values stay numbered, so masking the wrong place shows up in the
  // comparison.
  const auto children = [&](std::size_t renamed, bool masked) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const bool other = renamed == i || renamed == names.size();
      const std::string value = masked && i == 5 ? "********" : "secret-" + std::to_string(i);
      out.emplace_back(other ? "Field" + std::to_string(i) : names[i], value);
    }
    return Details(out);
  };
  // The bound is inclusive on purpose: rounds 0 to 6 rename one place, and round 7 renames every
  // place, so no familiar name is left to go by.
  for (std::size_t renamed = 0; renamed <= names.size(); ++renamed) {
    const std::u16string sent = RequestXml("ApplyProxySettings", children(renamed, false));
    const std::u16string printed = RequestXml("ApplyProxySettings", children(renamed, true));
    EXPECT_EQ(platform::Utf16ToUtf8(zlv::MaskSecretElements(sent)), platform::Utf16ToUtf8(printed))
        << "renamed place " << renamed;
  }
}

// The same rule for the BIOS password's place among the device switches, and
// the ways a request names its operation and holds its children: the
// operation is the request's second child whatever its name and case, and
// the places count on across every `details`.
TEST(SecretMask, the_secret_of_each_reader_is_found_as_the_request_parser_and_the_reader_find_it) {
  struct Case {
    const char* name;
    std::string xml;
    std::string printed;
  };
  using Children = std::vector<std::pair<std::string, std::string>>;
  const auto text = [](const std::u16string& xml) { return platform::Utf16ToUtf8(xml); };
  // These eight switches come before the password, which puts it at index 8, the ninth child.
  // Adding or removing one here would move the password away from the place the reader uses.
  const Children devices = {{"FireWall", "YES"}, {"UsbStorage", "NO"},   {"CDDVDRom", "NO"},
                            {"BlueTooth", "NO"}, {"WIFI", "NO"},         {"WebCam", "NO"},
                            {"RegistryEdit", "NO"}, {"BiosSettingsPassword", "YES"}};
  // Both lists start from the same eight switches and get the same two names, so they differ in
  // the value of "Bios" alone. That name is not one of the password names, which leaves the place
  // as the only way to find it.
  Children devicesSent = devices, devicesPrinted = devices;
  devicesSent.insert(devicesSent.end(), {{"Bios", "s3cret"}, {"WLAN", "NA"}});
  devicesPrinted.insert(devicesPrinted.end(), {{"Bios", "********"}, {"WLAN", "NA"}});
  // The text stops right after MessageId, so whatever element a row appends next is the request's
  // second child and is taken as the operation.
  const std::string head = "<?xml version='1.0'?><zlvp><request><MessageId>m</MessageId>";
  // Five children, so the next one, `f` in the rows below, stands at the sixth place, where the
  // proxy password is read.
  const std::string proxy = "<a>YES</a><b>p</b><c>3128</c><d>YES</d><e>jdoe</e>";
  // Rows built on this text end with a comment after the closing zlvp tag. A scan that took the
  // quoted "<!--" as a comment start would find its end only there, pass over the whole request
  // and leave "pw" readable.
  const std::string hidden = "<!DOCTYPE zlvp [<!ENTITY e \"x>y<!--\">]><zlvp><request><MessageId>m</MessageId>"
                             "<operation>ApplyProxySettings</operation><details>" + proxy;
  // In the row with two details the first holds three children and the second three more, so `f`
  // is number 3 + 3 = 6 and gets masked; counting afresh in each would miss it. The
  // ApplyHostSettings row has the same shape but keeps "host", which shows that the place matters
  // just for the operations that carry a password. With a single child there is no sixth place,
  // and the text stays as it was.
  const std::vector<Case> cases = {
      {"the BIOS password at its place under another name",
       text(RequestXml("ApplyDeviceSettings", Details(devicesSent))),
       text(RequestXml("ApplyDeviceSettings", Details(devicesPrinted)))},
      {"the operation in another case",
       text(RequestXml("applyPROXYsettings", "<details>" + proxy + "<f>pw</f><g>NO</g></details>")),
       text(RequestXml("applyPROXYsettings", "<details>" + proxy + "<f>********</f><g>NO</g></details>"))},
      {"the operation by its place under another name",
       head + "<op>ApplyProxySettings</op><details>" + proxy + "<f>pw</f></details></request></zlvp>",
       head + "<op>ApplyProxySettings</op><details>" + proxy + "<f>********</f></details></request></zlvp>"},
      {"the places count on across two details",
       head + "<operation>ApplyProxySettings</operation><details><a>YES</a><b>p</b><c>1</c></details>"
              "<details><d>YES</d><e>jdoe</e><f>pw</f></details></request></zlvp>",
       head + "<operation>ApplyProxySettings</operation><details><a>YES</a><b>p</b><c>1</c></details>"
              "<details><d>YES</d><e>jdoe</e><f>********</f></details></request></zlvp>"},
      {"a password's place within its nested elements",
       text(RequestXml("ApplyProxySettings", "<details>" + proxy + "<f>p<i>w</i><![CDATA[</f>]]></f></details>")),
       text(RequestXml("ApplyProxySettings", "<details>" + proxy + "<f>********</f></details>"))},
      {"another operation's children keep their text at every place",
       text(RequestXml("ApplyHostSettings", "<details>" + proxy + "<f>host</f><g>NO</g></details>")),
       text(RequestXml("ApplyHostSettings", "<details>" + proxy + "<f>host</f><g>NO</g></details>"))},
      // The quotes of a declaration hold "<!--", which the scan would take
      // for a comment to the end; the reader does not.
      {"a declaration that hides a real tag from the scan",
       hidden + "<f>pw</f></details></request></zlvp><!-- -->",
       hidden + "<f>********</f></details></request></zlvp><!-- -->"},
      {"a request with fewer children than the password's place",
       text(RequestXml("ApplyProxySettings", "<details><a>NO</a></details>")),
       text(RequestXml("ApplyProxySettings", "<details><a>NO</a></details>"))},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::Utf16ToUtf8(zlv::MaskSecretElements(platform::Utf8ToUtf16(c.xml))), c.printed) << c.name;
}

}  // namespace
