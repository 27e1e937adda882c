/*
 * Checks how a subtitle reference turns into JSON text and back, and which differences make two
 * references unequal. One helper supplies a filled external-file reference, which the tests
 * serialize, overwrite with partial or bad texts, or change one field at a time. The type decides
 * which members take part: an external file carries its path and loader properties, an embedded
 * stream its stream name. The expected texts are exact, so a change in member order or spacing
 * fails here.
 */
#include "Server/Subtitles/SubtitleReference.h"
#include "support/Command.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Subtitles::SubtitleReference;

namespace {

// Fills every field but the stream name, which the text of an external file leaves out. The
// quotes, the space and the UTF-8 property put escaping to work wherever the result is serialized.
SubtitleReference externalFile()
{
    SubtitleReference reference;
    reference.setType(SubtitleReference::ExternalFile);
    reference.setMimeType("application/x-smi");
    reference.setLanguageCode("EN");
    reference.setLanguageName("English");
    reference.setName("Director's \"cut\"");
    reference.setPath("/films/A Film.smi");
    reference.loaderProperties()["class"] = "ENUSCC";
    reference.loaderProperties()["\xc3\xa9t\xc3\xa9"] = "\xe2\x9c\x93";
    return reference;
}

// Compares field by field instead of with ==, because == goes by the effective language name and
// would accept a stored name lost on the way.
void expectSame(const SubtitleReference& a, const SubtitleReference& b)
{
    EXPECT_EQ(a.type(), b.type());
    EXPECT_EQ(a.mimeType(), b.mimeType());
    EXPECT_EQ(a.languageCode(), b.languageCode());
    EXPECT_EQ(a.storedLanguageName(), b.storedLanguageName());
    EXPECT_EQ(a.name(), b.name());
    EXPECT_EQ(a.path(), b.path());
    EXPECT_EQ(a.loaderProperties(), b.loaderProperties());
    EXPECT_EQ(a.streamName(), b.streamName());
}

} // namespace

TEST(SubtitleReferenceForm, SerializedTextsAreCompactWithSortedMembers)
{
    struct Case
    {
        const char* what;
        SubtitleReference reference;
        const char* text;
    };
    std::vector<Case> cases;
    // A fresh reference has type -1, so neither path nor stream name is written, while the other
    // four members appear even when empty.
    cases.push_back({"default", SubtitleReference(), "{\"language-code\":\"\",\"mime-type\":\"\",\"name\":\"\",\"type\":-1}\n"});

    SubtitleReference subrip;
    subrip.setType(SubtitleReference::ExternalFile);
    subrip.setMimeType("application/x-srt");
    subrip.setLanguageCode("EN");
    subrip.setPath("/films/A.srt");
    // Set although the type is an external file: the expected text has no stream-name. It has no
    // language-name either, since none is stored, even though the code EN yields one for
    // comparisons.
    subrip.setStreamName("ignored");
    cases.push_back({"SubRip file", subrip,
                     "{\"language-code\":\"EN\",\"mime-type\":\"application/x-srt\",\"name\":\"\","
                     "\"path\":\"/films/A.srt\",\"type\":0}\n"});

    SubtitleReference embedded;
    embedded.setType(SubtitleReference::EmbeddedStream);
    embedded.setMimeType("application/x-ass");
    embedded.setLanguageName("Signs");
    embedded.setName("Signs");
    // The path and the loader properties belong to external files, so neither may show up in the
    // text of an embedded stream.
    embedded.setPath("ignored");
    embedded.loaderProperties()["ignored"] = "x";
    embedded.setStreamName("subtitle3");
    cases.push_back({"embedded stream", embedded,
                     "{\"language-code\":\"\",\"language-name\":\"Signs\",\"mime-type\":\"application/x-ass\","
                     "\"name\":\"Signs\",\"stream-name\":\"subtitle3\",\"type\":1}\n"});

    for (const Case& c : cases)
        EXPECT_EQ(c.reference.serialize().str(), c.text) << c.what;
}

TEST(SubtitleReferenceForm, PythonReadsTheSerializedText)
{
    if (!PelloroTest::haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    const std::string text = externalFile().serialize().str();
    // The text travels as one quoted shell argument because it holds spaces and both kinds of
    // quotes. The non-ASCII property is compared inside Python and printed as True, which keeps
    // the output independent of the terminal's encoding.
    const PelloroTest::CommandResult result = PelloroTest::runCommand(
        "python3 -c 'import json,sys; d=json.loads(sys.argv[1]); "
        "print(d[\"type\"], d[\"name\"], d[\"path\"], d[\"language-name\"], "
        "d[\"loader-properties\"][\"class\"], d[\"loader-properties\"][\"\\u00e9t\\u00e9\"] == \"\\u2713\", "
        "sorted(d))' " +
        PelloroTest::shellQuote(text));
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "0 Director's \"cut\" /films/A Film.smi English ENUSCC True "
                             "['language-code', 'language-name', 'loader-properties', 'mime-type', 'name', "
                             "'path', 'type']\n");
}

TEST(SubtitleReferenceForm, RoundTripsKeepEveryField)
{
    SubtitleReference embedded;
    embedded.setType(SubtitleReference::EmbeddedStream);
    embedded.setMimeType("text/x-raw");
    embedded.setLanguageCode("de");
    embedded.setStreamName("subtitle1");

    // A round trip is lossless here because no reference sets a member that its type leaves out; a
    // path on the embedded one would be dropped when written.
    for (const SubtitleReference& original : {externalFile(), embedded, SubtitleReference()})
    {
        SubtitleReference read;
        ASSERT_TRUE(read.deserialize(original.serialize()));
        expectSame(read, original);
    }
}

// Members are stored as they are read, so a failure part way keeps the earlier ones: "name as
// object" ends with the new type 1 but the old name. A missing name becomes empty, a missing type
// becomes -1 and a null type becomes 0. The path is replaced for type 0 and the stream name for
// type 1; otherwise the old value stays.
TEST(SubtitleReferenceForm, ReadingHandlesBadAndPartialTexts)
{
    struct Case
    {
        const char* what;
        const char* text;
        bool result;
        // Separate from the result: empty or unreadable text fails silently, while readable JSON
        // with a member of the wrong kind fails with a warning.
        bool warns;
        int type;
        const char* name;
        const char* path;
        const char* streamName;
    };
    // Each starts from externalFile() with the stream name "old".
    const Case cases[] = {
        {"empty text", "", false, false, 0, "Director's \"cut\"", "/films/A Film.smi", "old"},
        {"unreadable text", "{", false, false, 0, "Director's \"cut\"", "/films/A Film.smi", "old"},
        {"null name", "{\"type\":0,\"name\":null,\"path\":\"/b.srt\"}", true, false, 0, "", "/b.srt", "old"},
        {"null type", "{\"type\":null}", true, false, 0, "", "", "old"},
        {"no members", "{}", true, false, -1, "", "/films/A Film.smi", "old"},
        {"stream keeps the path", "{\"type\":1,\"stream-name\":\"s2\"}", true, false, 1, "", "/films/A Film.smi", "s2"},
        {"comments allowed", "// stored\n{\"type\":1 /* embedded */}", true, false, 1, "", "/films/A Film.smi", ""},
        {"type as text", "{\"type\":\"0\",\"name\":\"n\"}", false, true, 0, "Director's \"cut\"", "/films/A Film.smi",
         "old"},
        {"name as object", "{\"type\":1,\"mime-type\":\"m\",\"name\":{}}", false, true, 1, "Director's \"cut\"",
         "/films/A Film.smi", "old"},
        {"loader properties not an object", "{\"type\":0,\"loader-properties\":[1]}", false, true, 0, "", "", "old"},
    };
    for (const Case& c : cases)
    {
        SubtitleReference reference = externalFile();
        reference.setStreamName("old");
        // Must exist before the read below, and is made anew for each case so that the count of
        // warnings covers one read.
        PelloroTest::LogCapture capture;
        EXPECT_EQ(reference.deserialize(c.text), c.result) << c.what;
        EXPECT_EQ(reference.type(), c.type) << c.what;
        EXPECT_EQ(reference.name().str(), c.name) << c.what;
        EXPECT_EQ(reference.path().str(), c.path) << c.what;
        EXPECT_EQ(reference.streamName().str(), c.streamName) << c.what;
        const std::vector<std::string> warnings = capture.texts("subtitlereference");
        if (c.warns)
        {
            ASSERT_EQ(warnings.size(), 1u) << c.what;
            // Searching backwards from position 0 can match at the start alone, so this is a
            // prefix test that leaves the rest of the message open.
            EXPECT_EQ(warnings[0].rfind("Error while parsing SubtitleReference: ", 0), 0u) << warnings[0];
        }
        else
        {
            EXPECT_TRUE(warnings.empty()) << c.what;
        }
    }
}

TEST(SubtitleReferenceForm, LoaderPropertiesAreAddedAsText)
{
    SubtitleReference reference = externalFile();
    // The number and the boolean come back as "5" and "true". The property "class" was ENUSCC and
    // is overwritten, because reading merges into the existing entries.
    ASSERT_TRUE(reference.deserialize("{\"type\":0,\"loader-properties\":{\"track\":5,\"forced\":true,\"class\":\"FR\"}}"));
    EXPECT_EQ(reference.loaderProperties().get("track", ""), "5");
    EXPECT_EQ(reference.loaderProperties().get("forced", ""), "true");
    EXPECT_EQ(reference.loaderProperties().get("class", ""), "FR");
    // Entries of other names stay.
    EXPECT_EQ(reference.loaderProperties().get("\xc3\xa9t\xc3\xa9", ""), "\xe2\x9c\x93");
}

TEST(SubtitleReferenceEquality, TheEffectiveLanguageNameAndEveryOtherFieldCount)
{
    SubtitleReference named;
    named.setType(SubtitleReference::ExternalFile);
    named.setLanguageCode("EN");
    named.setLanguageName("English");
    SubtitleReference unnamed = named;
    // With no stored name the effective one is derived from the code EN, which gives "English"
    // again, so both references count as equal.
    unnamed.setLanguageName("");
    EXPECT_TRUE(named == unnamed);
    EXPECT_FALSE(named != unnamed);

    const SubtitleReference base = externalFile();
    EXPECT_TRUE(base == externalFile());
    // Each entry alters one field of a fresh copy. Case alone is enough for the language code and
    // the path, and an added property counts even when its value is empty.
    const std::vector<std::pair<const char*, std::function<void(SubtitleReference&)>>> changes = {
        {"type", [](SubtitleReference& r) { r.setType(SubtitleReference::EmbeddedStream); }},
        {"MIME type", [](SubtitleReference& r) { r.setMimeType("application/x-srt"); }},
        {"language code", [](SubtitleReference& r) { r.setLanguageCode("en"); }},
        {"language name", [](SubtitleReference& r) { r.setLanguageName("Englisch"); }},
        {"name", [](SubtitleReference& r) { r.setName("Director's cut"); }},
        {"path", [](SubtitleReference& r) { r.setPath("/films/A Film.SMI"); }},
        {"property value", [](SubtitleReference& r) { r.loaderProperties()["class"] = "FRFRCC"; }},
        {"property added", [](SubtitleReference& r) { r.loaderProperties()["extra"] = ""; }},
        {"property removed", [](SubtitleReference& r) { r.loaderProperties()->erase("class"); }},
        {"stream name", [](SubtitleReference& r) { r.setStreamName("subtitle0"); }},
    };
    for (const auto& change : changes)
    {
        SubtitleReference changed = externalFile();
        change.second(changed);
        EXPECT_FALSE(changed == base) << change.first;
        // The comparison is made both ways round, so a property present on one side alone is
        // noticed whichever side holds it.
        EXPECT_FALSE(base == changed) << change.first;
        EXPECT_TRUE(changed != base) << change.first;
    }
}
