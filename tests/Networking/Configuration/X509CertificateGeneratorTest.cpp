#include "Networking/Configuration/X509CertificateGenerator.h"

#include "Server/Core/InfoUtil.h"
#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <string>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Core::InfoUtil;
using Vantrell::Halvern::Network::X509CertificateGenerator;

namespace PelloroTest {

namespace {

const char* const KEY_PASSWORD = "Tessellated-Heron-42";

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// "notBefore=Dec 13 20:31:10 2026 GMT" as seconds since the epoch.
time_t opensslDate(const std::string& line)
{
    const std::string value = line.substr(line.find('=') + 1);
    struct tm parts = {};
    if (!strptime(value.c_str(), "%b %d %H:%M:%S %Y GMT", &parts))
        return 0;
    return timegm(&parts);
}

} // namespace

class X509CertificateGeneratorTest : public ::testing::Test
{
protected:
    // One key pair for the whole suite: a 4096-bit key takes seconds to make.
    static void SetUpTestSuite()
    {
        folder.reset(new TempDir());
        InfoUtil::instance().preferencesDictionary()->setValue("PrivateKeyPassword", KEY_PASSWORD);
        generated = X509CertificateGenerator::generateCertificate(certificate(), key());
    }
    static void TearDownTestSuite()
    {
        InfoUtil::instance().preferencesDictionary()->remove("PrivateKeyPassword");
        folder.reset();
    }

    static std::string certificate() { return folder->file("cert.pem"); }
    static std::string key() { return folder->file("key.pem"); }

    static std::unique_ptr<TempDir> folder;
    static bool generated;
};

std::unique_ptr<TempDir> X509CertificateGeneratorTest::folder;
bool X509CertificateGeneratorTest::generated = false;

TEST_F(X509CertificateGeneratorTest, CertificateReadsBackAsSelfSignedVersionOneForLocalhost)
{
    ASSERT_TRUE(generated);
    const CommandResult text = runCommand("openssl x509 -noout -text -in " + shellQuote(certificate()));
    ASSERT_EQ(text.exitCode, 0);
    EXPECT_TRUE(contains(text.output, "Version: 1 (0x0)")) << text.output;
    EXPECT_TRUE(contains(text.output, "Serial Number: 1 (0x1)")) << text.output;
    EXPECT_TRUE(contains(text.output, "Issuer: C = CA, O = Vantrell, CN = localhost")) << text.output;
    EXPECT_TRUE(contains(text.output, "Subject: C = CA, O = Vantrell, CN = localhost")) << text.output;
    EXPECT_TRUE(contains(text.output, "Public-Key: (4096 bit)")) << text.output;
    EXPECT_TRUE(contains(text.output, "Exponent: 65537")) << text.output;
    EXPECT_TRUE(contains(text.output, "sha256WithRSAEncryption")) << text.output;
    EXPECT_FALSE(contains(text.output, "X509v3 extensions")) << text.output;

    const CommandResult start = runCommand("openssl x509 -noout -startdate -in " + shellQuote(certificate()));
    const CommandResult end = runCommand("openssl x509 -noout -enddate -in " + shellQuote(certificate()));
    EXPECT_EQ(opensslDate(end.output) - opensslDate(start.output), 3650L * 24 * 3600);
    EXPECT_LE(std::abs(std::time(nullptr) - opensslDate(start.output)), 600);
}

TEST_F(X509CertificateGeneratorTest, KeyOpensWithTheSettingsPasswordOnly)
{
    ASSERT_TRUE(generated);
    const std::string open = "openssl pkey -noout -in " + shellQuote(key()) + " -passin pass:";
    EXPECT_EQ(runCommand(open + KEY_PASSWORD + " 2>/dev/null").exitCode, 0);
    EXPECT_NE(runCommand(open + "PlivotGrundSekta 2>/dev/null").exitCode, 0);
    EXPECT_NE(runCommand(open + "wrong 2>/dev/null").exitCode, 0);

    const CommandResult structure = runCommand("openssl asn1parse -in " + shellQuote(key()));
    EXPECT_TRUE(contains(structure.output, "PBES2")) << structure.output;
    EXPECT_TRUE(contains(structure.output, "des-ede3-cbc")) << structure.output;
    const CommandResult header = runCommand("head -n 1 " + shellQuote(key()));
    EXPECT_EQ(header.output, "-----BEGIN ENCRYPTED PRIVATE KEY-----\n");
}

TEST_F(X509CertificateGeneratorTest, BothFilesAreReadableByTheOwnerOnly)
{
    ASSERT_TRUE(generated);
    EXPECT_EQ(runCommand("stat -c %a " + shellQuote(key())).output, "600\n");
    EXPECT_EQ(runCommand("stat -c %a " + shellQuote(certificate())).output, "600\n");
}

TEST_F(X509CertificateGeneratorTest, HashIsSha1OfDerAndSuffixAsPythonComputesIt)
{
    ASSERT_TRUE(generated);
    String hash;
    ASSERT_TRUE(X509CertificateGenerator::generateCertificateHash(certificate(), hash));
    String again("stale");
    ASSERT_TRUE(X509CertificateGenerator::generateCertificateHash(certificate(), again));
    EXPECT_EQ(hash, again);

    const std::string script =
        "import hashlib, ssl, sys\n"
        "der = ssl.PEM_cert_to_DER_cert(open(sys.argv[1]).read())\n"
        "print(hashlib.sha1(der[:4096] + bytes([int(sys.argv[2])])).hexdigest())\n"
        "print(hashlib.sha1(der).hexdigest())\n";
    const CommandResult python = runCommand("/usr/bin/python3 -c " + shellQuote(script) + " " +
                                            shellQuote(certificate()) + " " +
                                            std::to_string(X509CertificateGenerator::HASH_SUFFIX));
    ASSERT_EQ(python.exitCode, 0);
    const std::string expected = python.output.substr(0, 40);
    const std::string plain = python.output.substr(41, 40);
    EXPECT_EQ(hash.str(), expected);
    EXPECT_NE(hash.str(), plain);
}

TEST_F(X509CertificateGeneratorTest, HashOfUnreadableOrEmptyCertificateFailsWithEmptyResult)
{
    const std::string notPem = folder->file("notes.txt");
    std::ofstream(notPem) << "no certificate in here\n";
    const std::string onlyKey = key(); // a PEM file, but no certificate
    for (const std::string& path : {folder->file("missing.pem"), notPem, onlyKey, folder->path()})
    {
        String hash("left over");
        EXPECT_FALSE(X509CertificateGenerator::generateCertificateHash(path, hash)) << path;
        EXPECT_TRUE(hash.empty()) << path;
    }
}

TEST_F(X509CertificateGeneratorTest, KeyInMissingFolderIsLoggedAndCertificateStillWritten)
{
    TempDir other;
    const std::string keyPath = other.file("absent/key.pem");
    const std::string certificatePath = other.file("cert.pem");
    LogCapture capture;
    EXPECT_TRUE(X509CertificateGenerator::generateCertificate(certificatePath, keyPath));
    bool logged = false;
    for (const std::string& text : capture.texts("core.x509"))
        logged = logged || text == "Error writing pem file " + keyPath;
    EXPECT_TRUE(logged);
    EXPECT_EQ(runCommand("openssl x509 -noout -subject -in " + shellQuote(certificatePath)).exitCode, 0);
}

} // namespace PelloroTest
