// The version rules of the platform codecs' registration: which property lists make a system too
// old for the decoders (10.6, 10.7) and the encoders (also 10.8), and that an unreadable or
// missing file lets registration go on.
#include "Server/Transcoding/Plugins/OSX/SystemVersion.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

// Wraps the given entries as the top-level dictionary. They are inserted as they are, so each has
// to bring its own closing newline.
std::string plist(const std::string& dictionary)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           dictionary + "</dict>\n</plist>\n";
}

// The version comes after two other string entries, so a reader that takes the first string
// instead of looking up the key fails.
std::string versionEntry(const std::string& version)
{
    return "\t<key>ProductBuildVersion</key>\n\t<string>11G63</string>\n"
           "\t<key>ProductName</key>\n\t<string>Mac OS X</string>\n"
           "\t<key>ProductVersion</key>\n\t<string>" +
           version + "</string>\n";
}

// Both lists end with nullptr in place of a length. The dot at the end makes a prefix match whole
// components only: "10.7." fits "10.7.5" but neither "10.7" nor "10.70".
const char* const DECODER_TOO_OLD[] = {"10.6.", "10.7.", nullptr};
const char* const ENCODER_TOO_OLD[] = {"10.6.", "10.7.", "10.8.", nullptr};

} // namespace

// Each case is checked through both functions: the version string that is read, then the answer
// for each prefix list. Where no version can be read, both answers have to be false.
TEST(SystemVersion, DecidesByTheProductVersionPrefix)
{
    struct Case
    {
        const char* label;
        std::string contents; // empty: no file
        const char* version;  // what is read, nullptr for nothing
        bool decodersTooOld;
        bool encodersTooOld;
    };
    const Case cases[] = {
        {"10.6.8", plist(versionEntry("10.6.8")), "10.6.8", true, true},
        {"10.7.5", plist(versionEntry("10.7.5")), "10.7.5", true, true},
        {"10.8.5", plist(versionEntry("10.8.5")), "10.8.5", false, true},
        {"10.9", plist(versionEntry("10.9")), "10.9", false, false},
        {"10.10.1 is not 10.1", plist(versionEntry("10.10.1")), "10.10.1", false, false},
        {"10.7 without a dot after it", plist(versionEntry("10.7")), "10.7", false, false},
        {"no file", "", nullptr, false, false},
        {"no version key", plist("\t<key>ProductName</key>\n\t<string>10.7.5</string>\n"), nullptr, false, false},
        {"a key's value of another type", plist("\t<key>ProductVersion</key>\n\t<integer>10</integer>\n"), nullptr,
         false, false},
        {"a nested dictionary's key", plist("\t<key>Other</key>\n\t<dict>\n\t<key>ProductVersion</key>\n"
                                            "\t<string>10.6.1</string>\n\t</dict>\n"),
         nullptr, false, false},
        {"not a property list", "ProductVersion 10.6.8", nullptr, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        PelloroTest::TempDir dir;
        const std::string path = dir.file("SystemVersion.plist");
        if (!c.contents.empty())
            std::ofstream(path) << c.contents;
        char* version = osx_read_product_version(path.c_str());
        // EXPECT_STREQ treats two null pointers as equal and null as different from any string, so
        // one line covers the cases without a version.
        EXPECT_STREQ(version, c.version);
        // The caller owns the returned string; g_free accepts null.
        g_free(version);
        EXPECT_EQ(bool(osx_system_version_has_prefix(path.c_str(), DECODER_TOO_OLD)), c.decodersTooOld);
        EXPECT_EQ(bool(osx_system_version_has_prefix(path.c_str(), ENCODER_TOO_OLD)), c.encodersTooOld);
    }
}
