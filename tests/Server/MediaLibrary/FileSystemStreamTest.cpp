// The direct item stream serving files of a folder share through the file-system loader, over
// TLS with multi-user credentials: curl is the client, head the reference for the bytes.
#include "../Core/DirectTestSupport.h"

#include "Server/Core/AuthenticationManager.h"
#include "Server/Core/FolderShare.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Core/ItemRequestHandlerFactory.h"
#include "Server/Core/ShareManager.h"
#include "Server/Foundation/Crypto.h"
#include "Server/MediaLibrary/FileSystemLoader.h"
#include "support/Command.h"
#include "support/MediaFixtures.h"
#include "support/RequireTools.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Halvern::ItemLoader;
using Vantrell::Halvern::Core::InfoUtil;
using Vantrell::Halvern::Model::AuthenticationManager;
using Vantrell::Halvern::Model::FileSystemLoader;
using Vantrell::Halvern::Model::FolderShare;
using Vantrell::Halvern::Model::ShareManager;
using Vantrell::Halvern::Network::ItemRequestHandlerFactory;
using namespace PelloroTest;

namespace {

// The status stays 0 when curl prints no number, since atoi returns 0 for such text.
struct Answer
{
    int status = 0;
    std::string body;
};

// Runs one server with two valid users and a share that accepts one of them, then compares three
// requests: an accepted user, a refused user, and a path that climbs out of the share.
TEST(FileSystemStream, ShareFilesStreamToUsersTheShareAccepts)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    if (!haveTool("curl"))
        GTEST_SKIP() << "curl is not installed";
    TempDir dir;
    const std::string folder = dir.file("share");
    ASSERT_EQ(runCommand("mkdir " + shellQuote(folder) + " && cp " + shellQuote(mediaFixture("stream-tiny.mkv", "-f lavfi -i testsrc=size=64x48:rate=5 -t 1 "
                                                                     "-c:v libx264 -preset ultrafast -pix_fmt yuv420p")) + " " +
                         shellQuote(folder + "/a.mkv"))
                  .exitCode,
              0);

    // Held in a variable because the same loader has to be named again when it is unregistered at
    // the end.
    AutoPtr<FileSystemLoader> loader(new FileSystemLoader);
    ItemLoader::registerLoader(loader);
    // The set holds user ids, not login names: "alice-id" is matched to the login "alice" through
    // the credentials set below.
    ShareManager::instance().addShare(
        new FolderShare("S1", "Films", folder, true, Vantrell::Foundation::Set<String>{String("alice-id")}));
    // The manager is one instance for the whole process, so settings from an earlier test are
    // cleared first.
    AuthenticationManager::instance().reset();
    AuthenticationManager::instance().setMultiUserMode(true);
    AuthenticationManager::instance().setMultiUserCredentials("alice-id", "alice", "alice's secret");
    AuthenticationManager::instance().setMultiUserCredentials("bob-id", "bob", "bob's secret");
    DirectServer server(new ItemRequestHandlerFactory, true);

    auto fetch = [&](const std::string& relativePath, const std::string& user, const std::string& password) {
        // The password goes out in its salted form, made with the salt of this server. Only the
        // item id is query-encoded in the URL, so a user name passed to fetch must need no
        // escaping.
        const std::string salted =
            Vantrell::Foundation::Crypto::applyServerSalt(password, InfoUtil::instance().serverPasswordSalt()).str();
        const std::string url =
            server.url("/itemDirectStream?itemId=" +
                       queryEncode(FileSystemLoader::createItemId("S1", relativePath).serialize().str()) +
                       "&userName=" + user + "&password=" + salted);
        const std::string body = dir.file("body");
        Answer answer;
        // The range 0-99 includes both ends, so it asks for 100 bytes. The body goes to a file and
        // -w prints the status code, which leaves that code alone in the output. -k accepts the
        // server's certificate without a known issuer.
        const CommandResult result = runCommand("curl -sk --max-time 30 -r 0-99 -o " + shellQuote(body) +
                                                " -w '%{http_code}' " + shellQuote(url));
        answer.status = std::atoi(result.output.c_str());
        // Each call uses the same file name, so the body is read into the answer before the next
        // fetch can overwrite it.
        answer.body = readFile(body);
        return answer;
    };

    const Answer alice = fetch("a.mkv", "alice", "alice's secret");
    // 206 is the HTTP status for a partial answer; a server that ignored the range would send 200
    // and the whole file.
    EXPECT_EQ(alice.status, 206);
    EXPECT_EQ(alice.body, runCommand("head -c 100 " + shellQuote(folder + "/a.mkv")).output);
    EXPECT_EQ(alice.body.size(), 100u);

    // Bob's login itself is valid, but his id is not in the share's set, so this checks the
    // share's rule and not the password.
    EXPECT_EQ(fetch("a.mkv", "bob", "bob's secret").status, 401);
    // Paths that leave the share find nothing, whoever asks.
    const Answer escaped = fetch("../../../../../../etc/passwd", "alice", "alice's secret");
    // Alice may use the share, so the refusal must come from the path: 404, not the 401 that Bob
    // gets.
    EXPECT_EQ(escaped.status, 404);
    EXPECT_EQ(escaped.body.find("root:"), std::string::npos);

    // Manager, shares and loaders outlive the test, so each is put back. After the loader is
    // registered the checks are EXPECTs, which carry on after a failure and so still reach these
    // lines; an ASSERT there would return early and skip them.
    AuthenticationManager::instance().reset();
    ShareManager::instance().removeShare("S1");
    ItemLoader::unregisterLoader(loader);
}

} // namespace
