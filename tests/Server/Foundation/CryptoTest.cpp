/*
 * Checks PBKDF2 key derivation with HMAC-SHA-256 and the two password digests built on it, against
 * constants and against the openssl command. Expected and actual keys are brought to the same
 * form, upper-case hexadecimal without separators, and compared as text. The cases concentrate on
 * the edges of the algorithm: empty inputs, passwords longer than a hash block, and output lengths
 * that are no multiple of 32 bytes. Tests that need openssl are skipped if it is not installed.
 */
#include "Server/Foundation/Crypto.h"
#include "support/Command.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

using Vantrell::Foundation::Crypto;
using Vantrell::Foundation::String;

namespace {

// Writes the high half of each byte first, so 0xAB becomes "AB".
std::string hex(const std::vector<unsigned char>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char b : bytes)
    {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The output vector is sized first, since the function under test fills a caller's buffer and
// takes the length from it.
std::vector<unsigned char> derive(const std::string& password, const std::string& salt, size_t length,
                                  Poco::UInt64 iterations)
{
    std::vector<unsigned char> out(length);
    Crypto::PKCS5_PBKDF2_HMAC(reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                              reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), out.data(),
                              out.size(), iterations);
    return out;
}

// The key openssl derives for the same input, as upper-case hexadecimal without separators.
std::string opensslKdf(const std::string& password, const std::string& salt, size_t length, int iterations)
{
    // Encoding the values keeps zero bytes and shell characters out of the command line.
    auto hexArg = [](const std::string& s) {
        std::vector<unsigned char> v(s.begin(), s.end());
        return hex(v);
    };
    // hexpass/hexsalt pass any byte; an empty value has to go in the plain form.
    std::string command = "openssl kdf -keylen " + std::to_string(length) + " -kdfopt digest:SHA256 " +
                          (password.empty() ? "-kdfopt pass: " : "-kdfopt hexpass:" + hexArg(password) + " ") +
                          (salt.empty() ? "-kdfopt salt: " : "-kdfopt hexsalt:" + hexArg(salt) + " ") +
                          "-kdfopt iter:" + std::to_string(iterations) + " PBKDF2";
    PelloroTest::CommandResult r = PelloroTest::runCommand(command);
    // The failure text is returned in place of a key, so the comparison fails and shows the
    // command that went wrong.
    if (r.exitCode != 0)
        return "openssl failed: " + command;
    // Drops the colons and the line end that openssl puts between and after the digits.
    std::string digits;
    for (char c : r.output)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    return digits;
}

} // namespace

TEST(Crypto, DerivationMatchesPublishedVectors)
{
    // PBKDF2-HMAC-SHA-256 vectors (RFC 7914 style, "password"/"salt").
    EXPECT_EQ(hex(derive("password", "salt", 32, 1)),
              "120FB6CFFCF8B32C43E7225256C4F837A86548C92CCC35480805987CB70BE17B");
    EXPECT_EQ(hex(derive("password", "salt", 32, 2)),
              "AE4D0C95AF6B46D32D0ADFF928F06DD02A303F8EF3C251DFD6E2D85A95474C43");
    EXPECT_EQ(hex(derive("password", "salt", 32, 4096)),
              "C5E478D59288C841AA530DB6845C4C8D962893A001CE4E11A4963873AA98134A");
    // An iteration count of 0 gives the first HMAC block, as 1 does.
    EXPECT_EQ(derive("password", "salt", 32, 0), derive("password", "salt", 32, 1));
}

TEST(Crypto, DerivationMatchesOpensslKdf)
{
    if (!PelloroTest::haveTool("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    struct Case
    {
        std::string password;
        std::string salt;
        // In bytes. SHA-256 yields blocks of 32, so 40 needs two blocks, and 65 needs 32 + 32 + 1,
        // using a single byte of the third.
        size_t length;
        int iterations;
    } cases[] = {
        {"p", "s", 32, 10},
        {"", "s", 32, 10},                                   // empty password
        {"p", "", 32, 10},                                   // empty salt
        {std::string(100, 'x'), "salt", 32, 3},              // longer than a HMAC block: hashed first
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 40, 4096}, // two blocks
        {"p\xc3\xa4ss", std::string("s\0t", 3), 7, 5},       // UTF-8 and a zero byte, short output
        {"pw", "salt", 65, 2},                               // three blocks, the last cut
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(derive(c.password, c.salt, c.length, c.iterations)),
                  opensslKdf(c.password, c.salt, c.length, c.iterations))
            << c.password << " / " << c.length;
}

TEST(Crypto, ZeroLengthOutputWritesNothing)
{
    unsigned char sentinel = 0xAB;
    // The sentinel's address is passed as the output, so writing even one byte would change it.
    Crypto::PKCS5_PBKDF2_HMAC(reinterpret_cast<const unsigned char*>("p"), 1,
                              reinterpret_cast<const unsigned char*>("s"), 1, &sentinel, 0, 10);
    EXPECT_EQ(sentinel, 0xAB);
}

TEST(Crypto, ApplyServerSaltEqualsOpensslAndIsUpperCaseHex)
{
    if (!PelloroTest::haveTool("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    PelloroTest::CommandResult r = PelloroTest::runCommand(
        "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:p -kdfopt salt:s -kdfopt iter:10 PBKDF2");
    ASSERT_EQ(r.exitCode, 0);
    std::string expected;
    // Only separators are removed and the case of the digits is kept, so the comparison also
    // checks that the result is in upper case.
    for (char c : r.output)
        if (c != ':' && c != '\n')
            expected += c;
    // The command above spells out the parameters this call must use: a 32-byte key and 10
    // iterations.
    EXPECT_EQ(Crypto::applyServerSalt("p", "s"), expected);

    const String empty = Crypto::applyServerSalt("", "salt");
    // An empty password is derived like any other instead of giving an empty text; 32 bytes make
    // 64 digits.
    EXPECT_EQ(empty.size(), 64u);
    for (char c : empty.str())
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << empty;

    // Every byte of the salt changes the digest.
    const String base = Crypto::applyServerSalt("secret", "salt-0123");
    // Runs over the nine characters of the salt, flipping the lowest bit of one at a time, so 's'
    // becomes 'r' in the first round. A salt that was cut short would leave the digest unchanged
    // for the later positions.
    for (size_t i = 0; i < 9; ++i)
    {
        std::string salt = "salt-0123";
        salt[i] ^= 1;
        EXPECT_NE(Crypto::applyServerSalt("secret", salt), base) << i;
    }
}

TEST(Crypto, EncryptPasswordUsesFixedSaltAndTenThousandRounds)
{
    if (!PelloroTest::haveTool("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    // The caller passes no salt, so the digest depends on the password alone. Changing the
    // built-in salt, the 10000 rounds or the 32-byte length would make digests computed earlier
    // stop matching.
    EXPECT_EQ(Crypto::encryptPassword("hunter2"),
              opensslKdf("hunter2", "t7kd2mxroh4bwe81lucnyf6gj3vpq0shzt5ebk9wrlm", 32, 10000));
}
