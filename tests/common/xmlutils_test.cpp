/*
 * Checks the XML layer beneath the replies and settings: loading from text or file, selecting
 * nodes, building indented documents, and serialising or saving them. A load fills the document
 * passed in and returns a result whose parsed() has to be looked at before the nodes are used; a
 * selection likewise has to be tested before its nodes are read. The fault switches count down as
 * their steps run, so a test must use up the count it sets. The last two tests cover characters
 * that XML does not allow, first in a plain string and then in a serialised document.
 */
#include "common/xmlutils.h"

#include <gtest/gtest.h>

#include "platform/file_replace.h"
#include "platform/text.h"
#include "support/test_env.h"

namespace {

using namespace zlv;

TEST(Xml, element_text_is_all_descendant_text) {
  XmlDoc doc;
  ASSERT_TRUE(LoadXmlText(doc, u"<a>one<b>two<c>three</c></b><![CDATA[four]]></a>").parsed());
  // The text is gathered depth first, through nested elements and CDATA alike. pugixml's own
  // child_value would give just "one", the first text child.
  EXPECT_EQ(NodeText(doc.document_element()), "onetwothreefour");
}

TEST(Xml, star_selects_element_children_of_every_match) {
  XmlDoc doc;
  ASSERT_TRUE(LoadXmlText(doc, u"<r>\n\t<X><a>1</a>\n\t<b>2</b></X><y><X><c>3</c></X></y></r>").parsed());
  auto nodes = SelectNodes(doc, "//X/*");
  ASSERT_TRUE(nodes);
  // The nodes are a and b from the first X, then c from the X nested inside y. The whitespace
  // between a and b is a text node and is not counted.
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_STREQ((*nodes)[0].node().name(), "a");
  EXPECT_STREQ((*nodes)[2].node().name(), "c");
}

// "//X/*" is walked without compiling a query: it must select what the
// compiled query selects, in the same order, from the document or a node.
TEST(Xml, every_children_pattern_selects_what_the_query_selects) {
  struct Case {
    const char16_t* text;
    const char* pattern;
  };
  // The nested case is the hard one. The outer X has the children a, X and d, the inner one has b
  // and c, and document order is a, X, b, c, d, e. Finishing one match before starting the next
  // would put d ahead of b.
  const Case cases[] = {
      {u"<X><a/>t<b/><!--c--><?p?><c><d/></c></X>", "//X/*"},
      // A match inside a match: its children come between the outer ones.
      {u"<r><X><a/><X><b/><c/></X><d/></X><X><e/></X></r>", "//X/*"},
      {u"<r><y><X/></y><X>only text</X></r>", "//X/*"},
      {u"<r><x><a/></x><Xs><b/></Xs><p:X xmlns:p='u'><c/></p:X></r>", "//X/*"},
      {u"<request><operation>Op</operation><AgentID>1</AgentID><details><n>s</n></details></request>",
       "//request/*"},
      {u"<r><App_No-1.a><v/></App_No-1.a></r>", "//App_No-1.a/*"},
  };
  for (const Case& c : cases) {
    XmlDoc doc;
    ASSERT_TRUE(LoadXmlText(doc, c.text).parsed()) << c.pattern;
    // A pattern that begins with // starts at the document's root whatever node it is given, so a
    // node deep inside must yield the same list as the document.
    for (const XmlNode context : {XmlNode(doc), doc.document_element().last_child()}) {
      const auto walked = SelectNodes(context, c.pattern);
      ASSERT_TRUE(walked);
      pugi::xpath_node_set queried = pugi::xpath_query(c.pattern).evaluate_node_set(context);
      // pugixml does not promise an order for an evaluated set, so it is sorted into document
      // order before the two are compared index by index.
      queried.sort();
      ASSERT_EQ(walked->size(), queried.size()) << platform::Utf16ToUtf8(c.text);
      for (std::size_t i = 0; i < queried.size(); ++i)
        EXPECT_EQ((*walked)[i].node(), queried[i].node()) << platform::Utf16ToUtf8(c.text) << " at " << i;
    }
  }
}

TEST(Xml, old_style_indexes_count_from_zero) {
  XmlDoc doc;
  ASSERT_TRUE(LoadXmlText(doc, u"<r><Application><N>a</N></Application><Application><N>b</N></Application></r>").parsed());
  // Standard XPath counts from 1, where [0] selects nothing. Here [0] must give the first
  // Application and [1] the second.
  auto first = SelectNodes(doc, "//Application[0]/N");
  auto second = SelectNodes(doc, "//Application[1]/N");
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(NodeText(first->first().node()), "a");
  EXPECT_EQ(NodeText(second->first().node()), "b");
}

TEST(Xml, texts_that_are_not_one_document_do_not_parse) {
  // The last four would-be documents are a mismatched tag, two roots, and text after or before the
  // root. pugixml by itself lets a second root through, so the loader has to be stricter than the
  // parser.
  const char16_t* cases[] = {
      u"", u"not xml", u"<a><b></a>", u"<a/><b/>", u"<a/>text", u"text<a/>",
  };
  for (const char16_t* text : cases) {
    XmlDoc doc;
    EXPECT_FALSE(LoadXmlText(doc, text).parsed()) << platform::Utf16ToUtf8(text);
  }
}

TEST(Xml, a_document_type_is_never_expanded) {
  XmlDoc doc;
  const auto load = LoadXmlText(doc,
      u"<?xml version='1.0'?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>");
  // Refusing the document and leaving the entity unexpanded are both accepted. What must not
  // happen is that the named file's content, where "root:" would be expected, turns up in the
  // text.
  if (load.parsed()) {
    EXPECT_EQ(NodeText(doc.document_element()).find("root:"), std::string::npos);
  }
}

TEST(Xml, request_text_ignores_a_declared_encoding_and_its_nul) {
  XmlDoc doc;
  std::u16string text = u"<?xml version='1.0' encoding='UTF-16'?><r>\u00e9</r>";
  // The NUL becomes part of the string's length. It has to be dropped before parsing, or it would
  // stand as text behind the root element.
  text.push_back(u'\0');
  ASSERT_TRUE(LoadXmlText(doc, text).parsed());
  EXPECT_EQ(NodeText16(doc.document_element()), u"\u00e9");
}

TEST(Xml, file_load_honours_byte_order_marks) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "u16.xml";
  // FF FE marks UTF-16 with the low byte first, so the loop below follows each ASCII character
  // with a zero byte.
  std::string bytes = "\xFF\xFE";
  for (char c : std::string("<r>ok</r>")) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  testing_support::WriteFileBytes(path, bytes);
  XmlDoc doc;
  ASSERT_TRUE(LoadXmlFile(doc, path).parsed());
  EXPECT_EQ(NodeText(doc.document_element()), "ok");
  EXPECT_FALSE(LoadXmlFile(doc, dir.path() / "missing.xml").parsed());
}

TEST(Xml, builders_write_the_indentation_of_the_files) {
  XmlDoc doc;
  AddDeclaration(doc);
  XmlNode root = doc.append_child("Root");
  AddWhiteSpaceToNode(root, kWsIndent1);
  AddTextElementNewline(root, "A", u"x&y");
  AddTextElementNewline(root, "Empty", u"");
  // Empty text leaves N without children, so it can still take nested ones; left alone it would be
  // written as a self-closing tag, as Empty is.
  XmlNode nested = AddTextElementNewline(root, "N", u"");
  // The Indent2 and Indent3 helpers put their line break and tabs before the new element, while
  // AddTextElementNewline puts its break after. That is why the closing tag of N directly follows
  // C in the expected text.
  AddSubElementIndent2(nested, "B", u"1");
  AddSubElementIndent3(nested, "C", u"2");
  EXPECT_EQ(SerializeXmlUtf8(doc),
            "<?xml version='1.0'?>\n<Root>\n\t<A>x&amp;y</A>\n\t<Empty/>\n\t<N>\n\t\t<B>1</B>\n\t\t\t<C>2</C></N>\n\t</Root>");
}

TEST(Xml, save_replaces_the_file_whole_and_keeps_it_on_failure) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "f.xml";
  testing_support::WriteFileBytes(path, "old");
  XmlDoc doc;
  doc.append_child("New");
  // The two faults strike at different depths, this one in the XML step and the next in the file
  // step. Each is spent by one call, so the third save goes through.
  XmlFaultSwitches().save = 1;
  EXPECT_FALSE(SaveXml(doc, path));
  EXPECT_EQ(testing_support::ReadFileBytes(path), "old");
  // The file step failing half way, after the temporary file was begun.
  platform::FileReplaceFaults().write = 1;
  EXPECT_FALSE(SaveXml(doc, path));
  EXPECT_EQ(testing_support::ReadFileBytes(path), "old");
  // Counts the entries of the folder: one means that f.xml stands alone, with no temporary file
  // beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "temporary file left";
  EXPECT_TRUE(SaveXml(doc, path));
  EXPECT_EQ(testing_support::ReadFileBytes(path), "<New/>");
  // A missing folder is not created; the save fails, and nothing is left in the parent folder
  // either.
  EXPECT_FALSE(SaveXml(doc, dir.path() / "no-such-folder" / "f.xml"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "temporary file left";
}

TEST(Xml, parse_errors_are_logged_with_the_callers_text) {
  testing_support::CapturingLog log;
  XmlDoc doc;
  const auto load = LoadXmlText(doc, u"<broken");
  ReportParseError(load, "failed to load HostXml");
  // The entry has the same form and number as the one the settings reader logs for a file that
  // does not parse.
  EXPECT_TRUE(log.Has("ErrorNo:123\tCode:failed to load HostXml"));
}

TEST(Xml, fault_switches_fire_the_given_number_of_times) {
  // Each failing call takes one off the count, so two calls give null and the third creates a
  // document.
  XmlFaultSwitches().createDom = 2;
  EXPECT_EQ(CreateDom(), nullptr);
  EXPECT_EQ(CreateDom(), nullptr);
  EXPECT_NE(CreateDom(), nullptr);
}

}  // namespace

namespace {

TEST(XmlForbidden, characters_xml_cannot_carry_are_replaced_and_the_rest_kept) {
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The number of replacements does not follow the number of bytes: the three bytes of a lone
  // surrogate and the four beyond U+10FFFF give one each, while the two of the over-long slash
  // give two. The literal "A\x01" "B" is split because B is a hex digit and would otherwise join
  // the escape.
  const std::vector<Case> cases = {
      {"plain", "Night 12", "Night 12"},
      {"tab, line feed, carriage return", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"U+0001", std::string("A\x01" "B"), "A" + fffd + "B"},
      {"U+001F and U+0000", std::string("\x1F" "x\0", 3), fffd + "x" + fffd},
      {"U+007F and U+0085 are allowed", "\x7F\xC2\x85", "\x7F\xC2\x85"},
      {"U+FFFE", "\xEF\xBF\xBE", fffd},
      {"U+FFFF", "\xEF\xBF\xBF", fffd},
      {"U+FFFD stays", fffd, fffd},
      {"a surrogate encoded alone", "\xED\xA0\x80", fffd},
      {"not UTF-8", "\xC3", fffd},
      {"over-long slash", "\xC0\xAF", fffd + fffd},
      {"astral", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd},
  };
  for (const Case& c : cases) EXPECT_EQ(zlv::ReplaceXmlForbidden(c.in), c.out) << c.name;
}

TEST(XmlForbidden, serialised_documents_carry_no_character_a_strict_reader_refuses) {
  zlv::XmlDoc doc;
  zlv::AddDeclaration(doc);
  zlv::XmlNode root = zlv::AppendChild(doc, "r");
  zlv::AddTextElement(root, "MessageId", std::u16string(u"A\u0001B\uFFFF"));
  // The attribute is set through pugixml and not through a builder, so its forbidden character has
  // to be caught while serialising.
  root.append_attribute("a").set_value("x\x02y");
  const std::string text = zlv::SerializeXmlUtf8(doc);
  // A numeric reference such as &#1; is no way out, since XML 1.0 refuses it just like the raw
  // character.
  EXPECT_EQ(text.find("&#"), std::string::npos) << text;
  EXPECT_NE(text.find("<MessageId>A\xEF\xBF\xBD" "B\xEF\xBF\xBD</MessageId>"), std::string::npos) << text;
  EXPECT_NE(text.find("a=\"x\xEF\xBF\xBDy\""), std::string::npos) << text;
  // What was written reads back as a well-formed document.
  zlv::XmlDoc back;
  EXPECT_TRUE(zlv::LoadXmlText(back, std::string_view(text)).parsed());
}

}  // namespace
