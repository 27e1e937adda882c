/*
 * Tests XMLReader, a wrapper over libxml2's streaming reader, on documents from files, strings and
 * streams. A test moves the reader with read(), whose flag selects whether blank text and comments
 * are passed over, and inspects the current node after each step. When read() returns false the
 * holder tells a normal end from an error. Malformed input is judged by running the xmllint tool
 * on the same bytes, so the document table carries no expected results. Further cases cover shared
 * positions among copies and requests to load external entities.
 */
#include "Server/Foundation/XMLReader.h"

#include "support/Command.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using Vantrell::Foundation::String;
using Vantrell::Foundation::XMLReader;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::TempDir;

namespace {

void writeFile(const std::string& path, const std::string& content)
{
    // Binary mode writes the bytes unchanged, and the stream's destructor flushes and closes the
    // file before a reader opens it.
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Reads to the end; true when the reader reported no error on the way.
bool readsCleanly(XMLReader reader)
{
    // The loop ends at the end of the document as well as at an error, so the holder has to be
    // asked which of the two it was.
    while (reader.read(false))
    {
    }
    return !reader.holder().hasError();
}

struct XmllintVerdict
{
    bool rejected = false;
    std::string diagnostics;
};

// xmllint leaves its exit status at 0 for namespace errors, yet reports them as errors:
// either form counts as rejecting the document.
XmllintVerdict xmllint(const std::string& path)
{
    // Folding stderr into stdout and echoing the exit status puts diagnostics and status into one
    // string, which both searches below rely on.
    const std::string command = "xmllint --noout " + shellQuote(path) + " 2>&1; echo \"rc=$?\"";
    XmllintVerdict verdict;
    verdict.diagnostics = runCommand(command).output;
    // An undefined prefix can leave "rc=0" in the output, but its message contains " error : " and
    // counts as a rejection. A relative namespace URI only yields a warning, which does not match.
    verdict.rejected = verdict.diagnostics.find("rc=0") == std::string::npos ||
                       verdict.diagnostics.find(" error : ") != std::string::npos;
    return verdict;
}

struct Document
{
    // Shown by SCOPED_TRACE to identify the table entry when a check fails.
    const char* label;
    std::string text;
};

// A new entry needs only a label and a text, as xmllint supplies the verdict. The texts are built
// from C strings, so an embedded NUL byte would cut the document short there.
const std::vector<Document> DOCUMENTS = {
    {"empty element", "<a/>"},
    {"declaration, comment and blank lines", "<?xml version=\"1.0\"?>\n<!-- c -->\n\n<a>\n  <b x='1'>t</b>\n</a>\n"},
    {"namespaces", "<a xmlns='urn:d' xmlns:p='urn:p'><p:b p:x='1'/></a>"},
    {"relative namespace URI (a warning)", "<a xmlns:p='relative'><p:b/></a>"},
    {"CDATA and processing instruction", "<a><![CDATA[<not markup>]]><?pi data?></a>"},
    {"predefined and character references", "<a>&amp;&lt;&#65;&#x42;</a>"},
    {"declared internal entity", "<!DOCTYPE a [<!ENTITY e 'v'>]><a>&e;</a>"},
    {"invalid but well-formed", "<!DOCTYPE a [<!ELEMENT a EMPTY>]><a>x</a>"},
    {"external DTD not loaded", "<!DOCTYPE a SYSTEM 'missing.dtd'><a/>"},
    {"multi-byte text", "<a>gr\xc3\xbc\xc3\x9f \xe2\x82\xac</a>"},
    {"empty file", ""},
    {"only blanks", "  \n"},
    {"unclosed element", "<a><b></b>"},
    {"mismatched end tag", "<a></b>"},
    {"two roots", "<a/><b/>"},
    {"text after the root", "<a/>x"},
    {"unquoted attribute", "<a x=1/>"},
    {"duplicate attribute", "<a x='1' x='2'/>"},
    {"undefined entity", "<a>&nope;</a>"},
    {"bare ampersand", "<a>&</a>"},
    {"less-than in attribute", "<a x='<'/>"},
    {"double hyphen in comment", "<a><!-- a -- b --></a>"},
    {"control character", "<a>\x01</a>"},
    {"character reference to zero", "<a>&#0;</a>"},
    {"invalid UTF-8", "<a>\xff\xfe</a>"},
    {"unknown encoding", "<?xml version='1.0' encoding='bogus'?><a/>"},
    {"undefined namespace prefix", "<p:a/>"},
    {"empty namespace for a prefix", "<a xmlns:p=''/>"},
};

} // namespace

// ---------------------------------------------------------------------------------------
// Errors: xmllint is the judge of what is malformed

TEST(XMLReader, ReportsErrorsOnExactlyTheDocumentsXmllintRejects)
{
    if (!PelloroTest::haveTool("xmllint"))
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    TempDir dir;
    int rejected = 0;
    for (const Document& document : DOCUMENTS)
    {
        SCOPED_TRACE(document.label);
        // The same file is overwritten on each pass; opening it for output truncates it, so
        // nothing of the previous document remains.
        const std::string path = dir.file("doc.xml");
        writeFile(path, document.text);
        const XmllintVerdict verdict = xmllint(path);
        rejected += verdict.rejected ? 1 : 0;

        // Equality checks both directions: a missed error and a false alarm each fail. The file,
        // stream and text factories are compared separately because each feeds the parser by its
        // own route.
        EXPECT_EQ(!readsCleanly(XMLReader::readerForFile(path, "", 0)), verdict.rejected) << verdict.diagnostics;
        std::istringstream stream(document.text);
        EXPECT_EQ(!readsCleanly(XMLReader::readerForStream(stream, 0)), verdict.rejected) << verdict.diagnostics;
        EXPECT_EQ(!readsCleanly(XMLReader::readerForText(document.text, "", 0)), verdict.rejected);
    }
    // The table must hold both kinds for the comparison to mean anything.
    EXPECT_GT(rejected, 0);
    EXPECT_LT(rejected, static_cast<int>(DOCUMENTS.size()));
}

TEST(XMLReader, ErrorStopsTheReaderWithTheParsersMessage)
{
    TempDir dir;
    const std::string path = dir.file("bad.xml");
    writeFile(path, "<a>\n  <b x='1' x='2'/>\n  <c/>\n</a>\n");
    XMLReader reader = XMLReader::readerForFile(path, "", 0);
    EXPECT_TRUE(reader.isGood());
    // Every successful read must leave the reader good; the duplicate attribute on the second line
    // then makes read() return false.
    while (reader.read(true))
        EXPECT_TRUE(reader.isGood());
    EXPECT_FALSE(reader.isGood());
    EXPECT_TRUE(reader.holder().hasError());
    EXPECT_NE(reader.holder().errorMessage().find("Attribute x redefined"), String::npos)
        << reader.holder().errorMessage();
    // The error is final: reading on changes nothing.
    EXPECT_FALSE(reader.read(true));
    EXPECT_FALSE(reader.isGood());
}

TEST(XMLReader, FactoriesThatCannotOpenGiveAReaderThatIsNotGood)
{
    TempDir dir;
    XMLReader missing = XMLReader::readerForFile(dir.file("absent.xml"), "", 0);
    EXPECT_FALSE(missing.isGood());
    EXPECT_FALSE(missing.read(true));
    // Without an open document the accessors still answer, with an empty name and no attributes.
    EXPECT_EQ(missing.nodeName(), "");
    EXPECT_FALSE(missing.hasAttribute("x"));

    XMLReader none(nullptr);
    EXPECT_FALSE(none.isGood());
    EXPECT_FALSE(none.read(false));
}

// ---------------------------------------------------------------------------------------
// Reading

TEST(XMLReader, SkippingStopsAtTheRootAfterCommentsAndBlankLines)
{
    XMLReader reader = XMLReader::readerForText("<?xml version='1.0'?>\n<!-- first -->\n\n  \n<root/>", "", 0);
    // A single call must pass the comment and the blank lines. The XML declaration is not reported
    // as a node at all.
    ASSERT_TRUE(reader.read(true));
    EXPECT_EQ(reader.nodeType(), XML_READER_TYPE_ELEMENT);
    EXPECT_EQ(reader.nodeName(), "root");
    EXPECT_TRUE(reader.isEmptyElement());
}

TEST(XMLReader, SkippingPassesBlankTextButStopsAtTextWithContent)
{
    XMLReader reader = XMLReader::readerForText("<a> \n\t <b/> x <!-- c --><c>  </c></a>", "", 0);
    std::vector<std::string> seen;
    // Each node is recorded as type:name=value, where type 1 is an element, 3 is text and 15 is an
    // end tag.
    while (reader.read(true))
        seen.push_back(std::to_string(reader.nodeType()) + ":" + reader.nodeName().str() + "=" +
                       reader.nodeValue().str());
    EXPECT_TRUE(reader.holder().status() == 0 && !reader.holder().hasError());
    // The blank text after the opening tag, the comment and the two spaces inside c are gone,
    // while " x " keeps its surrounding blanks. The self-closing b has no 15 entry, unlike c and
    // a.
    const std::vector<std::string> expected = {"1:a=", "1:b=", "3:#text= x ", "1:c=", "15:c=", "15:a="};
    EXPECT_EQ(seen, expected);
}

TEST(XMLReader, WithoutSkippingEveryNodeIsSeen)
{
    XMLReader reader = XMLReader::readerForText("<a> <!--c--></a>", "", 0);
    std::vector<int> types;
    while (reader.read(false))
        types.push_back(reader.nodeType());
    const std::vector<int> expected = {XML_READER_TYPE_ELEMENT, XML_READER_TYPE_SIGNIFICANT_WHITESPACE,
                                       XML_READER_TYPE_COMMENT, XML_READER_TYPE_END_ELEMENT};
    EXPECT_EQ(types, expected);
    // isGood() also turns false at the normal end, so it can't be used alone to detect an error; a
    // status of 0 marks the clean finish.
    EXPECT_FALSE(reader.isGood());
    EXPECT_EQ(reader.holder().status(), 0);
}

TEST(XMLReader, AttributesAreReadFromTheCurrentElement)
{
    XMLReader reader = XMLReader::readerForText("<a x='1' empty='' p:y='2' xmlns:p='urn:p'/>", "", 0);
    ASSERT_TRUE(reader.read(true));
    EXPECT_TRUE(reader.hasAttribute("x"));
    EXPECT_EQ(reader.getAttribute("x"), "1");
    EXPECT_TRUE(reader.hasAttribute("empty"));
    // The value is the same empty string as for the missing attribute below, so only
    // hasAttribute() can tell the two cases apart.
    EXPECT_EQ(reader.getAttribute("empty"), "");
    // A namespaced attribute is looked up by its name as written, prefix included.
    EXPECT_EQ(reader.getAttribute("p:y"), "2");
    EXPECT_FALSE(reader.hasAttribute("X"));
    EXPECT_EQ(reader.getAttribute("missing"), "");
}

TEST(XMLReader, TextReaderKeepsItsOwnCopyOfTheDocument)
{
    // The document is a temporary of 5007 characters that dies at the end of this statement,
    // before the first read.
    XMLReader reader = XMLReader::readerForText(std::string("<a>") + std::string(5000, 'v') + "</a>", "", 0);
    // The temporary is gone; overwrite the heap a little to make a dangling use show.
    std::vector<std::string> noise(64, std::string(5100, '#'));
    // The first read lands on the element a and the second on its text.
    ASSERT_TRUE(reader.read(true));
    ASSERT_TRUE(reader.read(true));
    EXPECT_EQ(reader.nodeValue(), String(std::string(5000, 'v')));
}

TEST(XMLReader, CopiesShareOnePosition)
{
    XMLReader reader = XMLReader::readerForText("<a><b/><c/></a>", "", 0);
    XMLReader copy = reader;
    // The reads take turns on one underlying position: reader moves to a, copy moves on to b, and
    // reader then reaches c.
    ASSERT_TRUE(reader.read(true));
    ASSERT_TRUE(copy.read(true));
    EXPECT_EQ(reader.nodeName(), "b");
    ASSERT_TRUE(reader.read(true));
    EXPECT_EQ(copy.nodeName(), "c");
    EXPECT_EQ(&copy.holder(), &reader.holder());
}

TEST(XMLReader, StreamReaderReadsADocumentLargerThanOneChunk)
{
    std::string text = "<list>";
    // The items add up to 78,903 bytes with the enclosing tags, so the stream has to be consumed
    // in several pieces.
    for (int i = 0; i < 5000; ++i)
        text += "<item n='" + std::to_string(i) + "'/>";
    text += "</list>";
    std::istringstream stream(text);
    XMLReader reader = XMLReader::readerForStream(stream, "urn:test", "UTF-8", 0);
    int items = 0;
    std::string last;
    while (reader.read(true))
        if (reader.nodeName() == "item")
        {
            ++items;
            last = reader.getAttribute("n").str();
        }
    EXPECT_FALSE(reader.holder().hasError()) << reader.holder().errorMessage();
    EXPECT_EQ(items, 5000);
    // Together with the count, the final number shows that the last item arrived whole.
    EXPECT_EQ(last, "4999");
}

// ---------------------------------------------------------------------------------------
// Outside documents cannot make the reader open other files

TEST(XMLReader, ExternalEntitiesAndDTDsAreNeverLoadedEvenWhenAsked)
{
    TempDir dir;
    writeFile(dir.file("secret.txt"), "SECRET-CONTENT");
    // Loading this DTD would give the element a default attribute named injected, which makes a
    // load visible through hasAttribute().
    writeFile(dir.file("defaults.dtd"), "<!ATTLIST a injected CDATA 'FROM-DTD'>");
    const std::string document = "<!DOCTYPE a SYSTEM '" + dir.file("defaults.dtd") + "' [\n<!ENTITY x SYSTEM '" +
                                 dir.file("secret.txt") + "'>\n]>\n<a>&x;</a>";
    const std::string path = dir.file("doc.xml");
    writeFile(path, document);

    // The caller explicitly requests entity substitution, DTD loading, default attributes from the
    // DTD and XInclude, and the factories must not act on those requests.
    const int asked = XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR | XML_PARSE_XINCLUDE;
    // Declared ahead of the readers, so it is destroyed after the one that reads from it.
    std::istringstream stream(document);
    std::vector<XMLReader> readers = {XMLReader::readerForFile(path, "", asked),
                                      XMLReader::readerForText(document, "", asked),
                                      XMLReader::readerForStream(stream, asked)};
    for (XMLReader& reader : readers)
    {
        while (reader.read(false))
        {
            EXPECT_EQ(reader.nodeValue().find("SECRET"), String::npos);
            EXPECT_FALSE(reader.hasAttribute("injected"));
        }
        // Leaving the external parts out must not count as a parse error: the document still reads
        // through to its end.
        EXPECT_FALSE(reader.holder().hasError()) << reader.holder().errorMessage();
    }
}

TEST(XMLReader, HandlesMadeElsewhereDoNotSubstituteEntities)
{
    TempDir dir;
    writeFile(dir.file("secret.txt"), "SECRET-CONTENT");
    const std::string path = dir.file("doc.xml");
    writeFile(path, "<!DOCTYPE a [<!ENTITY x SYSTEM '" + dir.file("secret.txt") + "'>]><a>&x;</a>");
    // The handle is created directly with libxml2 and already has entity substitution switched on,
    // bypassing the factories' handling of options. XML_PARSE_NONET only bars network access and
    // would not stop a local file, so the wrapper itself has to prevent the substitution.
    XMLReader reader(xmlReaderForFile(path.c_str(), nullptr, XML_PARSE_NOENT | XML_PARSE_NONET), "outside");
    EXPECT_EQ(reader.holder().name(), "outside");
    while (reader.read(false))
        EXPECT_EQ(reader.nodeValue().find("SECRET"), String::npos);
}
