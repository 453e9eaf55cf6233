/*
 * Checks the markup base class and the typed document built on it: navigation, rejection of broken
 * text, writing, round trips, lookups that throw, and saving. Two positions run through the tests,
 * the current element and its current child, and many expectations depend on where the call before
 * left them. The order of calls inside a test is therefore part of what it checks. The saving
 * tests work in a temporary root directory that stands in for drive C.
 */
#include "common/data/xml_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/data/exception_ext.h"
#include "platform/base/error.h"
#include "testing/temp_root.h"

namespace {

// Two readers with equal child names come before a single LANG_ID, so a search that goes on from
// the current place gives other results than one that starts over.
constexpr const char* kAnswer =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\r\n"
    "<SYS_CONFIG PNP=\"USB\\VID_4E2B\">\r\n"
    "<READER id=\"1\"><NAME>first &amp; best</NAME><PORT>52</PORT></READER>\r\n"
    "<READER id=\"2\"><NAME>second</NAME><PORT>53</PORT></READER>\r\n"
    "<LANG_ID>DE</LANG_ID>\r\n"
    "</SYS_CONFIG>\r\n";

TEST(MarkupTest, NavigatesAParsedDocument) {
    CMarkup doc;
    ASSERT_TRUE(doc.SetDoc(kAnswer));
    ASSERT_TRUE(doc.FindElem("SYS_CONFIG"));
    EXPECT_EQ(doc.GetAttrib("PNP"), "USB\\VID_4E2B");
    ASSERT_TRUE(doc.FindChildElem("READER"));
    EXPECT_EQ(doc.GetChildAttrib("id"), "1");
    ASSERT_TRUE(doc.IntoElem());
    EXPECT_EQ(doc.GetTagName(), "READER");
    ASSERT_TRUE(doc.FindChildElem("NAME"));
    EXPECT_EQ(doc.GetChildData(), "first & best");
    // The search goes on behind the current child, and this reader has only one NAME, so asking
    // again fails.
    EXPECT_FALSE(doc.FindChildElem("NAME"));
    ASSERT_TRUE(doc.FindElem("READER"));  // the next reader at this level
    EXPECT_EQ(doc.GetAttrib("id"), "2");
    ASSERT_TRUE(doc.OutOfElem());
    EXPECT_EQ(doc.GetTagName(), "SYS_CONFIG");
    EXPECT_EQ(doc.GetChildAttrib("id"), "2");  // the element left becomes the current child
    // LANG_ID stands behind the second reader, so a forward search from that child still reaches
    // it.
    ASSERT_TRUE(doc.FindChildElem("LANG_ID"));
    EXPECT_EQ(doc.GetChildData(), "DE");
    // The current element is the root, which has no parent to move to.
    EXPECT_FALSE(doc.OutOfElem());
}

TEST(MarkupTest, RejectsBrokenDocuments) {
    CMarkup doc;
    // In turn: a child that is not closed, two roots, text without an element, and an unknown
    // entity with a stray "<" behind the root. A failed SetDoc leaves an empty document, while
    // empty text is accepted.
    for (const char* text : {"<A><B></A>", "<A/><B/>", "plain text", "<A>&bogus;</A><"}) {
        EXPECT_FALSE(doc.SetDoc(text)) << text;
        EXPECT_EQ(doc.GetDoc(), "") << text;
    }
    EXPECT_TRUE(doc.SetDoc(""));
}

TEST(MarkupTest, BuildsAndWritesADocument) {
    CMarkup doc;
    ASSERT_TRUE(doc.AddElem("ROOT"));
    // A document has one root, so a second element at the top level is refused.
    EXPECT_FALSE(doc.AddElem("SECOND_ROOT"));
    ASSERT_TRUE(doc.AddChildElem("B", "2"));
    ASSERT_TRUE(doc.AddChildAttrib("q", "a\"<b"));
    doc.ResetChildPos();
    ASSERT_TRUE(doc.AddChildElem("A", "1 < 2"));  // no current child: at the end
    ASSERT_TRUE(doc.IntoElem());
    // IntoElem has made A the current element, so C is added beside it under ROOT and not inside
    // it. C is then current itself and takes D as its child.
    ASSERT_TRUE(doc.AddElem("C"));
    ASSERT_TRUE(doc.AddChildElem("D", "x"));
    EXPECT_EQ(
        doc.GetDoc(),
        "<ROOT>\r\n<B q=\"a&quot;&lt;b\">2</B>\r\n<A>1 &lt; 2</A>\r\n<C>\r\n<D>x</D>\r\n</C>\r\n</ROOT>\r\n");
    CMarkup again(doc.GetDoc());
    ASSERT_TRUE(again.FindElem());
    ASSERT_TRUE(again.FindChildElem("B"));
    EXPECT_EQ(again.GetChildAttrib("q"), "a\"<b");
}

// Texts and attribute values come back exactly as they were put in; control characters that XML 1.0
// cannot carry are written as "?", so the text is well-formed for any parser.
TEST(MarkupTest, TextsSurviveTheRoundTrip) {
    // Some literals are split in two because a hex escape takes in every hex digit that follows:
    // "\xDF" directly before an "e" would be read as one longer escape.
    struct Case {
        const char* name;
        std::string text;
        std::string back;
    } cases[] = {
        {"CR", "a\rb", "a\rb"},
        {"CR LF", "line\r\nnext\r\n", "line\r\nnext\r\n"},
        {"LF", "a\nb", "a\nb"},
        {"tabs", "\ta\tb\t", "\ta\tb\t"},
        {"blank only", "   ", "   "},
        {"white space only", " \t\r\n", " \t\r\n"},
        {"leading and trailing blanks", "  x  ", "  x  "},
        {"markup characters", "<a & \"b\" 'c'>", "<a & \"b\" 'c'>"},
        {"latin-1",
         "Gr\xFC\xDF"
         "e",
         "Gr\xFC\xDF"
         "e"},
        {"control characters",
         std::string("a\x01\x1F\x0B\x0C"
                     "b"),
         "a????b"},
    };
    for (const auto& c : cases) {
        CMarkup doc;
        ASSERT_TRUE(doc.AddElem("ROOT"));
        ASSERT_TRUE(doc.AddChildElem("TEXT", c.text));
        ASSERT_TRUE(doc.AddChildAttrib("value", c.text));
        const std::string written = doc.GetDoc();
        // The bytes are read as unsigned char because Latin-1 letters such as 0xFC are negative in
        // a signed char and would fail the comparison with 0x20.
        for (unsigned char byte : written)
            EXPECT_TRUE(byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\r') << c.name;
        CMarkup back;
        ASSERT_TRUE(back.SetDoc(written)) << c.name;
        // The child is found directly after SetDoc, without a FindElem to the root first.
        ASSERT_TRUE(back.FindChildElem("TEXT")) << c.name;
        EXPECT_EQ(back.GetChildData(), c.back) << c.name;
        EXPECT_EQ(back.GetChildAttrib("value"), c.back) << c.name;
        EXPECT_EQ(back.GetDoc(), written) << c.name;  // and the same text again
    }
}

// The depth would overflow the stack if parsing, writing or destroying the document took one
// nested call per level.
TEST(MarkupTest, DeepDocumentsDoNotExhaustTheStack) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "<a>";
    for (int i = 0; i < 100000; ++i) text += "</a>";
    CMarkup doc;
    ASSERT_TRUE(doc.SetDoc(text));
    // An outer level takes 5 characters for its start line and 6 for its end line, 11 in all; the
    // innermost is empty and written as one line of 6. That makes 99999 * 11 + 6 = 1099995.
    EXPECT_EQ(doc.GetDoc().size(), 99999u * 11 + 6);  // "<a>\r\n" ... "<a/>\r\n" ... "</a>\r\n"
}

TEST(XmlFileTest, TypedChildrenAndAttributes) {
    CXmlFile doc;
    EXPECT_FALSE(doc.AddChildHex("X", 1));  // no current element
    ASSERT_TRUE(doc.AddElem("TEST_DATA"));
    EXPECT_FALSE(doc.AddElementHex("a", 1));  // no current child
    ASSERT_TRUE(doc.AddChildHex("H", 255));
    ASSERT_TRUE(doc.AddElementHex("mask", 0xABCDEF));
    ASSERT_TRUE(doc.AddElementInt("n", -5));
    ASSERT_TRUE(doc.AddChildInt("I", -1));
    ASSERT_TRUE(doc.AddChildNumber("N", 42));
    ASSERT_TRUE(doc.AddChildBlock("B", CMemBlock("01 02")));
    EXPECT_EQ(doc.GetChildText("H"), "0x000000FF");
    EXPECT_EQ(doc.GetChildText("I"), "-1");
    EXPECT_EQ(doc.GetChildText("B"), "01 02 ");
    EXPECT_EQ(doc.GetChildInt("N"), 42);
    EXPECT_EQ(doc.GetChildInt("H"), 0);  // decimal only
    // ParseNumberText also understands the 0x form that AddChildHex writes, so it gets 255 back
    // from the text that GetChildInt reads as 0.
    EXPECT_EQ(ParseNumberText(doc.GetChildText("H")), 255);
    // Called only for the position it leaves: the two attributes below are read from H.
    doc.GetChildText("H");
    EXPECT_EQ(doc.GetChildAttrib("mask"), "0x00ABCDEF");
    EXPECT_EQ(doc.GetChildAttrib("n"), "-5");
    EXPECT_EQ(doc.GetChildText("MISSING"), "");
    EXPECT_EQ(CXmlFile::IntToString(-7), "-7");
}

TEST(XmlFileTest, ChildTextIsFoundFromTheFirstChild) {
    CXmlFile doc(kAnswer);
    ASSERT_TRUE(doc.FindElem());
    ASSERT_TRUE(doc.FindChildElem("LANG_ID"));  // the child position is past the readers now
    EXPECT_EQ(doc.GetChildText("READER"), "");  // a reader has no text of its own
    EXPECT_EQ(doc.GetChildAttrib("id"), "1");   // but the position is on the first one
}

TEST(XmlFileTest, LargeBlocksAreCutTo4096Bytes) {
    CXmlFile doc;
    doc.AddElem("R");
    CMemBlock block(DWORD{0});
    // 904 bytes over the limit. The text keeps 4096 bytes of three characters each, 12288 in all.
    block.PadTo(5000, 0x5A);
    doc.AddChildBlock("B", block);
    EXPECT_EQ(doc.GetChildText("B").size(), 4096u * 3);
}

TEST(XmlFileTest, LookupsThrowOnlyWithACode) {
    CXmlFile doc(kAnswer);
    EXPECT_FALSE(doc.FindElementOrThrow("NOPE", 0, "x"));
    try {
        doc.FindElementOrThrow("NOPE", 10305, "C:\\t.vrnx");
        // Reached only when the lookup did not throw.
        FAIL();
    } catch (const CExceptionExt& e) {
        EXPECT_EQ(e.GetCode(), 10305);
        EXPECT_EQ(e.GetText(), "C:\\t.vrnx");
        EXPECT_EQ(e.GetValue1(), 0);
    }
    // The failed lookups have not used up the root, which is still found. With a match the code
    // does not matter, so nothing is thrown.
    ASSERT_TRUE(doc.FindElementOrThrow("SYS_CONFIG", 1));
    ASSERT_TRUE(doc.FindChildOrThrow("READER", 1));
    EXPECT_THROW(doc.FindChildOrThrow("NOPE", 7), CExceptionExt);
}

TEST(XmlFileTest, DocumentCarriesTheDeclarationOnce) {
    CXmlFile doc(kAnswer);
    std::string text = doc.GetDocument();
    // A backward search from position 0 can match only at the very start, so this tests the
    // beginning. The search from position 1 would then find a second declaration.
    EXPECT_EQ(text.rfind(CXmlFile::kDeclaration, 0), 0u);
    EXPECT_EQ(text.find("<?xml", 1), std::string::npos);
    EXPECT_EQ(CXmlFile().GetDocument(), CXmlFile::kDeclaration);
    // Reading the finished text and writing it again must not add another declaration or change a
    // line end.
    CXmlFile reread(text);
    EXPECT_EQ(reread.GetDocument(), text);
}

// Supplies root(), the directory under which a path such as C:\Log is looked up as c/log.
class XmlFileSaveTest : public testing_support::TempRootTest {};

TEST_F(XmlFileSaveTest, SavedFileHoldsTheDocumentWithSingleLineEnds) {
    std::filesystem::create_directories(root() / "c" / "log");
    // The old content is longer than the new document, so a file that was not truncated would keep
    // a tail of "x" and fail the comparison.
    std::ofstream(root() / "c" / "log" / "su_status_2.xml") << std::string(5000, 'x');
    CXmlFile doc(kAnswer);
    ASSERT_TRUE(doc.SaveToFile("C:\\Log\\su_status_2.xml"));
    // Opened as binary so that the bytes are compared as they stand, with no change of line ends
    // while reading.
    std::ifstream in(root() / "c" / "log" / "su_status_2.xml", std::ios::binary);
    std::string saved(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(saved, doc.GetDocument());
    // CR CR LF would appear if the file were written in text mode, which puts another CR before
    // the LF.
    EXPECT_EQ(saved.find("\r\r\n"), std::string::npos);
}

TEST_F(XmlFileSaveTest, UnwritablePathFailsOrThrows) {
    CXmlFile doc(kAnswer);
    // The directory does not exist and is not created by saving. Code 0 gives the plain 0 result,
    // and the cause is in GetLastError.
    EXPECT_FALSE(doc.SaveToFile("C:\\missing\\x.xml"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    try {
        doc.SaveToFile("C:\\missing\\x.xml", 1002);
        FAIL();
    } catch (const CExceptionExt& e) {
        EXPECT_EQ(e.GetCode(), 1002);
        EXPECT_EQ(e.GetText(), "C:\\missing\\x.xml");
        // The error that the first call left in GetLastError arrives here as the first value of
        // the exception.
        EXPECT_EQ(e.GetValue1(), static_cast<LONG>(ERROR_PATH_NOT_FOUND));
    }
}

}  // namespace
