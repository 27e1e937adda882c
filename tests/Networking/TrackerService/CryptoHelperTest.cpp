/*
 * Checks the tracker's string encryption from three sides: fixed facts about lengths, keys and
 * refusals, agreement with the openssl command line as an independent implementation, and the
 * handling of text that can't be decrypted. The fixture sets a known initialization vector before
 * each test, which makes the results repeatable and lets openssl be given the same one. Failures
 * show as an empty string plus a log line, so the tests capture the log next to the result.
 */
#include "Networking/TrackerService/CryptoHelper.h"
#include "Server/Core/JsonWriter.h"
#include "TrackerTestSetup.h"
#include "support/Command.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Vantrell::Halvern;
namespace Foundation = Vantrell::Foundation;
using Networking::TrackerService::CryptoHelper;
using PelloroTest::LogCapture;

namespace {

// 25 bytes, of which the first 16 are the AES-128 key; the rest is there to be ignored.
const char* const KEY = "0123456789abcdef-and-more";

// What openssl makes of the text with the first 16 bytes of key and the test vector.
std::string opensslEncrypt(const std::string& text, const std::string& key, const std::string& mode)
{
    // printf %s adds no line end and leaves backslashes alone, so openssl reads exactly the bytes
    // of text. The mode is "-e" or "-d"; -a -A keeps the base64 on a single line.
    const PelloroTest::CommandResult result =
        PelloroTest::runCommand("printf %s " + PelloroTest::shellQuote(text) + " | openssl enc " + mode +
                                " -aes-128-cbc -K " + PelloroTest::hexBytes(key.substr(0, 16)) + " -iv " + PelloroTest::trackerTestIV() +
                                " -a -A");
    EXPECT_EQ(0, result.exitCode);
    return result.output;
}

class CryptoHelperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Needed before every test, because LengthsKeysAndRefusals leaves this preference empty.
        PelloroTest::setPreference("TrackerStateIV", PelloroTest::trackerTestIV());
    }
};

} // namespace

TEST_F(CryptoHelperTest, LengthsKeysAndRefusals)
{
    // Padding adds 1 to 16 bytes. Empty text becomes one block of 16 bytes, 24 characters in
    // base64; 16 bytes of text become two blocks, 32 bytes, so 44 characters.
    EXPECT_EQ(24u, CryptoHelper::encryptString("", KEY).size());
    EXPECT_EQ(44u, CryptoHelper::encryptString("sixteen bytes!!!", KEY).size());
    EXPECT_EQ(CryptoHelper::encryptString("same", KEY), CryptoHelper::encryptString("same", KEY));
    EXPECT_EQ(CryptoHelper::encryptString("same", "0123456789abcdefXYZ"),
              CryptoHelper::encryptString("same", "0123456789abcdef"));
    // Differs from KEY in the 16th byte, the last one that counts.
    EXPECT_NE(CryptoHelper::encryptString("same", "0123456789abcdeX"), CryptoHelper::encryptString("same", KEY));

    struct Case
    {
        const char* name;
        std::function<Foundation::String()> call;
    } refusals[] = {
        {"encrypt, 15-byte key", [] { return CryptoHelper::encryptString("text", "0123456789abcde"); }},
        {"json, empty key", [] { return CryptoHelper::encryptJson(Json::Value(1), ""); }},
        {"json, 15-byte key", [] { return CryptoHelper::encryptJson(Json::Value(1), "0123456789abcde"); }},
        {"decrypt, 15-byte key", [] { return CryptoHelper::decryptString("AAAA", "0123456789abcde"); }},
    };
    for (const Case& c : refusals)
    {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the comparison proves that this call logged the key
        // message once and nothing else.
        LogCapture log;
        EXPECT_EQ("", c.call().str());
        EXPECT_EQ(std::vector<std::string>{"key is invalid!"}, log.texts("core.trackerservice"));
    }

    // Without the tracker's vector nothing is encrypted.
    PelloroTest::setPreference("TrackerStateIV", "");
    LogCapture log;
    EXPECT_EQ("", CryptoHelper::encryptString("text", KEY).str());
    EXPECT_EQ(std::vector<std::string>{"initialization vector is invalid!"}, log.texts("core.trackerservice"));
}

TEST_F(CryptoHelperTest, AgreesWithOpenSSL)
{
    if (!PelloroTest::haveTool("openssl"))
        GTEST_SKIP() << "openssl missing";
    // Lengths around the block size (0, 1, 16, 17 and 1000 bytes), plus a line end, quotes and
    // UTF-8 text that must pass through byte for byte.
    const std::string texts[] = {"", "a", "sixteen bytes!!!", "seventeen bytes!!", "{\"serverId\":\"x\"}\n",
                                 "caf\xc3\xa9 \xe2\x82\xac", std::string(1000, 'z')};
    for (const std::string& text : texts)
    {
        SCOPED_TRACE(text);
        const Foundation::String ours = CryptoHelper::encryptString(text, KEY);
        EXPECT_EQ(opensslEncrypt(text, KEY, "-e"), ours.str());
        EXPECT_EQ(text, CryptoHelper::decryptString(ours, KEY).str());
    }

    Json::Value state;
    state["serverId"] = "abc";
    state["addresses"] = Json::Value(Json::arrayValue);
    const Foundation::String encrypted = CryptoHelper::encryptJson(state, KEY);
    EXPECT_EQ(Core::JsonWriter::compact(state), opensslEncrypt(encrypted.str() + "\n", KEY, "-d").c_str());
    EXPECT_EQ(Core::JsonWriter::compact(state), CryptoHelper::decryptString(encrypted, KEY));
}

TEST_F(CryptoHelperTest, WrongKeyOrDamagedTextDecryptsToNothing)
{
    const Foundation::String encrypted = CryptoHelper::encryptString("secret state", KEY);
    LogCapture log;
    // This key has a valid length, so the failure comes from the decryption and not from the key
    // check.
    EXPECT_EQ("", CryptoHelper::decryptString(encrypted, "fedcba9876543210").str());
    // 12 of the 24 characters decode to 9 bytes, which is not a whole 16-byte block.
    EXPECT_EQ("", CryptoHelper::decryptString(encrypted.str().substr(0, 12), KEY).str());
    const std::vector<std::string> texts = log.texts("core.trackerservice");
    ASSERT_EQ(2u, texts.size());
    for (const std::string& text : texts)
        EXPECT_EQ(0u, text.rfind("Error while decrypting string: ", 0)) << text;
}
