/*
 * Checks the AES-128 encryption of segments from the outside: bytes go through a state's transform
 * as a stream, and the openssl tool must get the plain bytes back with the state's key and vector
 * in hex. The other tests compare states: one state repeats its output exactly, two states share
 * neither key, vector nor key path. Key paths are also parsed as UUIDs by Python.
 */
#include "Server/Transcoding/EncryptionState.h"
#include "support/Command.h"
#include "support/TempDir.h"

#include <Poco/Crypto/CryptoStream.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Buffer;
using Vantrell::Halvern::Transcoding::EncryptionState;
using namespace PelloroTest;

namespace {

// The bytes of one segment answer, sent through the encrypting stream as the request handler
// sends them: in pieces, then closed.
std::string encrypt(EncryptionState& state, const std::string& plain)
{
    std::ostringstream sink;
    // Each call asks the state for a new transform, so every segment starts again from the key and
    // vector instead of continuing the previous chain.
    Poco::Crypto::CryptoOutputStream out(sink, state.createCryptoTransform(), 8192);
    // Pieces of 100 bytes do not fit the 16-byte blocks (100 = 6 * 16 + 4), so the transform has
    // to carry rest bytes from one write to the next.
    for (size_t at = 0; at < plain.size(); at += 100)
        out.write(plain.data() + at, std::streamsize(std::min<size_t>(100, plain.size() - at)));
    // Closing writes the last, padded block; without it the sink would lack the end of the
    // segment.
    out.close();
    return sink.str();
}

// The content depends on the position alone, so two calls with one size give equal bytes; size 0
// gives an empty string.
std::string segmentBytes(size_t n)
{
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i)
        bytes[i] = char((i * 131 + 7) & 0xFF);
    if (n > 0)
        bytes[0] = 0x47; // a transport-stream sync byte, as a real segment starts
    return bytes;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TEST(EncryptionState, SegmentsDecryptWithOpensslAndArePaddedToWholeBlocks)
{
    if (!haveTool("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    AutoPtr<EncryptionState> state(new EncryptionState);
    ASSERT_EQ(state->key().size(), 16u);
    ASSERT_EQ(state->inititalizationVector().size(), 16u);

    TempDir folder;
    // The sizes lie around the block boundary, and 188 * 70 = 13160 bytes also exceed the stream's
    // 8192-byte buffer.
    for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(188), size_t(188 * 70)})
    {
        SCOPED_TRACE(n);
        const std::string plain = segmentBytes(n);
        const std::string encrypted = encrypt(*state, plain);
        // Padding is added even to whole blocks: 0 bytes give 16, 15 give 16, 16 give 32 and 188
        // give 192.
        EXPECT_EQ(encrypted.size(), 16 * (n / 16 + 1));

        const std::string in = folder.file("segment" + std::to_string(n) + ".enc");
        const std::string out = folder.file("segment" + std::to_string(n) + ".ts");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before openssl reads it.
        std::ofstream(in, std::ios::binary) << encrypted;
        const CommandResult result =
            runCommand("openssl enc -d -aes-128-cbc -K " + state->key().hex().str() + " -iv " +
                       state->inititalizationVector().hex().str() + " -in " + shellQuote(in) + " -out " +
                       shellQuote(out) + " 2>&1");
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(readFile(out), plain);
    }
    EXPECT_EQ(encrypt(*state, segmentBytes(188)).size(), 192u);
    EXPECT_EQ(encrypt(*state, segmentBytes(16)).size(), 32u);
}

TEST(EncryptionState, EverySegmentOfASessionStartsFromTheSameKeyAndVector)
{
    AutoPtr<EncryptionState> state(new EncryptionState);
    const std::string plain = segmentBytes(188 * 3);
    EXPECT_EQ(encrypt(*state, plain), encrypt(*state, plain));
    EXPECT_EQ(state->key(), state->key());
    EXPECT_EQ(state->keyPath(), state->keyPath());
}

TEST(EncryptionState, TwoStatesDifferInKeyVectorAndKeyPath)
{
    AutoPtr<EncryptionState> first(new EncryptionState);
    AutoPtr<EncryptionState> second(new EncryptionState);
    EXPECT_NE(first->key(), second->key());
    EXPECT_NE(first->inititalizationVector(), second->inititalizationVector());
    EXPECT_NE(first->key(), first->inititalizationVector());
    EXPECT_NE(first->keyPath(), second->keyPath());
    const std::string plain = segmentBytes(188);
    EXPECT_NE(encrypt(*first, plain), encrypt(*second, plain));
}

TEST(EncryptionState, KeyPathsAreRandomVersionFourUuids)
{
    AutoPtr<EncryptionState> first(new EncryptionState);
    AutoPtr<EncryptionState> second(new EncryptionState);
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    for (const std::string& path : {first->keyPath().str(), second->keyPath().str()})
        EXPECT_TRUE(std::regex_match(path, form)) << path;

    // The pattern above accepts any version digit; Python reads the version out of the UUID
    // itself.
    const CommandResult versions =
        runCommand("/usr/bin/python3 -c 'import sys, uuid; print(\" \".join(str(uuid.UUID(a).version) for a in sys.argv[1:]))' " +
                   shellQuote(first->keyPath().str()) + " " + shellQuote(second->keyPath().str()));
    ASSERT_EQ(versions.exitCode, 0) << versions.output;
    EXPECT_EQ(versions.output, "4 4\n");
}
