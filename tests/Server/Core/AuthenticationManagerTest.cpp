/*
 * Checks how logins are decided in single-user mode and with several accounts, and tests the
 * comparison helper on its own. The values a client would send come from a Python process,
 * independent of the code under test, and depend on the server's salt at that moment. All fixture
 * tests share one process-wide manager, so it is reset around each of them. Login attempts go
 * through a wrapper that pairs the verdict with the user id, which shows that a denied login
 * leaves the caller's id alone.
 */
#include "IdentityTestSupport.h"

#include "Server/Core/AuthenticationManager.h"
#include "Server/Core/InfoUtil.h"
#include "support/Command.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

using Vantrell::Foundation::String;
using Vantrell::Foundation::Vector;
using Vantrell::Halvern::Core::InfoUtil;
using Vantrell::Halvern::Model::AuthenticationManager;
using Vantrell::Halvern::Model::constantTimeEquals;
using namespace PelloroTest;

namespace {

// What a client sends for each password: PBKDF2-HMAC-SHA-256 under the server's salt, 10
// rounds, as upper-case hexadecimal, computed by Python's hashlib (one run for all).
std::map<std::string, std::string> clientValues(const std::vector<std::string>& passwords)
{
    // The salt is read afresh on each call, so a test that changes it has to ask for new values.
    const std::string salt = InfoUtil::instance().serverPasswordSalt().str();
    // The script gets the salt as its first argument and the passwords after it, and prints one
    // line for each in the same order.
    const std::string script = "import hashlib,sys\n"
                               "for p in sys.argv[2:]:\n"
                               "    print(hashlib.pbkdf2_hmac('sha256', p.encode(), sys.argv[1].encode(), "
                               "10).hex().upper())\n";
    // Quoting keeps a password with spaces, or an empty one, as one argument of its own; a lost
    // argument would shift the lines that follow.
    std::string command = "/usr/bin/python3 -c " + shellQuote(script) + " " + shellQuote(salt);
    for (const std::string& password : passwords)
        command += " " + shellQuote(password);
    std::istringstream lines(runCommand(command).output);
    std::map<std::string, std::string> values;
    // Lines are matched to passwords by position alone. If the script prints nothing, the values
    // stay empty.
    for (const std::string& password : passwords)
        std::getline(lines, values[password]);
    return values;
}

class Authentication : public ::testing::Test
{
protected:
    void SetUp() override { manager.reset(); }
    void TearDown() override { manager.reset(); }

    // The check's result and the user id it yields ("<unchanged>" when it left it alone).
    std::pair<bool, std::string> check(const std::string& userName, const std::string& value)
    {
        String userId = "<unchanged>";
        const bool ok = manager.authenticate(userName, value, userId);
        return {ok, userId.str()};
    }

    AuthenticationManager& manager = AuthenticationManager::instance();
};

// A name without a comma is needed inside EXPECT_EQ, because the preprocessor would split
// std::pair<bool, std::string> into two macro arguments.
typedef std::pair<bool, std::string> Result;

} // namespace

TEST_F(Authentication, NothingConfiguredDeniesEveryone)
{
    // The map is computed once and kept in the lambda. Its at() throws for a password that was not
    // asked for, where operator[] would hand back an empty value.
    auto clientValue = [values = clientValues({""})](const std::string& p) { return values.at(p); };
    EXPECT_EQ(check("", ""), Result(false, "<unchanged>"));
    EXPECT_EQ(check("anyone", clientValue("")), Result(false, "<unchanged>"));
    // Setting an owner with an empty password still counts as nothing configured: even the
    // correctly salted hash of "" is denied.
    manager.setSingleUserCredentials("owner", "");
    EXPECT_EQ(check("", clientValue("")), Result(false, "<unchanged>"));
}

TEST_F(Authentication, SingleUserNeedsAnEmptyNameAndTheSaltedPassword)
{
    // The two escaped bytes are one UTF-8 letter, so the password has to be hashed by its bytes,
    // beyond ASCII and with a space in it.
    manager.setSingleUserCredentials("owner", "pa55 w\xc3\xb6rd");
    auto clientValue = [values = clientValues({"pa55 w\xc3\xb6rd", "pa55 word"})](const std::string& p) {
        return values.at(p);
    };
    EXPECT_TRUE(manager.hasSingleUserPassword());
    const std::string right = clientValue("pa55 w\xc3\xb6rd");
    // A SHA-256 result has 32 bytes, so 64 hexadecimal digits. This also stops the test if the
    // script gave no output.
    ASSERT_EQ(right.size(), 64u);
    struct Case
    {
        const char* userName;
        std::string value;
        Result expected;
    };
    // The owner's id is what a login yields, not a name to log in with, so giving "owner" as the
    // user name is denied even with the right value.
    const std::vector<Case> cases = {
        {"", right, {true, "owner"}},
        {"owner", right, {false, "<unchanged>"}},
        {"", clientValue("pa55 word"), {false, "<unchanged>"}},
        {"", String(right).toLowerCase().str(), {false, "<unchanged>"}}, // the wire form is upper case
        {"", right.substr(0, 63), {false, "<unchanged>"}},
        {"", "", {false, "<unchanged>"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check(c.userName, c.value), c.expected) << "'" << c.userName << "' " << c.value;
    EXPECT_EQ(manager.getUserName("owner"), "") << "single-user mode has no accounts";
}

TEST_F(Authentication, SaltChangeInvalidatesClientValues)
{
    manager.setSingleUserCredentials("", "secret");
    const std::string old = clientValues({"secret"}).at("secret");
    EXPECT_TRUE(check("", old).first);
    // The credentials are not set again after this. The new client value is still accepted, so the
    // manager must compare against the current salt.
    InfoUtil::instance().regenerateServerPasswordSalt();
    EXPECT_FALSE(check("", old).first);
    EXPECT_TRUE(check("", clientValues({"secret"}).at("secret")).first);
}

TEST_F(Authentication, AccountsMatchNamesWithoutCaseAndAreTriedInOrder)
{
    manager.setMultiUserMode(true);
    auto clientValue = [values = clientValues({"one", "two", "three", ""})](const std::string& p) {
        return values.at(p);
    };
    EXPECT_EQ(check("", ""), Result(false, "<unchanged>")) << "no accounts";
    // Two accounts share a name apart from case. A login as "anna" with "two" fails on id-1 and
    // goes on to id-2, so the first matching name does not end the search.
    manager.setMultiUserCredentials("id-1", "Anna", "one");
    manager.setMultiUserCredentials("id-2", "anna", "two");
    manager.setMultiUserCredentials("id-3", "Ben", "");
    struct Case
    {
        const char* userName;
        std::string value;
        Result expected;
    };
    const std::vector<Case> cases = {
        {"ANNA", clientValue("one"), {true, "id-1"}},
        {"anna", clientValue("two"), {true, "id-2"}}, // the first account whose password fits
        {"Anna", clientValue("three"), {false, "<unchanged>"}},
        {"Ben", "", {false, "<unchanged>"}}, // no password: no login
        {"Ben", clientValue(""), {false, "<unchanged>"}},
        {"", clientValue("one"), {false, "<unchanged>"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check(c.userName, c.value), c.expected) << c.userName;
    EXPECT_TRUE(manager.accountHasPassword("id-1"));
    EXPECT_FALSE(manager.accountHasPassword("id-3"));
    // An unknown id is answered like an account without a password, and its name is empty; neither
    // is an error.
    EXPECT_FALSE(manager.accountHasPassword("id-9"));
    EXPECT_EQ(manager.getUserName("id-2"), "anna");
    EXPECT_EQ(manager.getUserName("id-9"), "");
}

TEST_F(Authentication, ReplacedAccountsMoveToTheEndAndResetForgetsAll)
{
    manager.setMultiUserMode(true);
    auto clientValue = [values = clientValues({"1", "3"})](const std::string& p) { return values.at(p); };
    manager.setMultiUserCredentials("a", "Anna", "1");
    manager.setMultiUserCredentials("b", "Ben", "2");
    // Setting an existing id drops the old entry and appends the new one, turning Anna, Ben into
    // Ben, Ann. The old name and password stop working.
    manager.setMultiUserCredentials("a", "Ann", "3");
    EXPECT_EQ(Vector<String>(manager.getUserNames()), (Vector<String>{"Ben", "Ann"}));
    EXPECT_FALSE(check("Anna", clientValue("1")).first);
    EXPECT_TRUE(check("Ann", clientValue("3")).first);
    manager.removeMultiUserCredentials("b");
    // Removing an id that does not exist leaves the list as it is.
    manager.removeMultiUserCredentials("nobody");
    EXPECT_EQ(Vector<String>(manager.getUserNames()), (Vector<String>{"Ann"}));

    // Reset clears the accounts and also leaves multi-user mode, so a later test starts in
    // single-user mode with no password.
    manager.reset();
    EXPECT_FALSE(manager.multiUserMode());
    EXPECT_TRUE(Vector<String>(manager.getUserNames()).empty());
    EXPECT_FALSE(manager.hasSingleUserPassword());
    EXPECT_FALSE(check("", "").first);
}

TEST(ConstantTimeEquals, ComparesLengthAndEveryByte)
{
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_TRUE(constantTimeEquals("ABC", "ABC"));
    EXPECT_FALSE(constantTimeEquals("ABC", "ABD"));
    EXPECT_FALSE(constantTimeEquals("ABC", "AB"));
    // The explicit lengths keep the byte behind the embedded zero. A comparison that stopped at
    // the zero would see "A" twice and call them equal.
    EXPECT_FALSE(constantTimeEquals(String("A\0B", 3), String("A\0C", 3)));
}
