// The direct tests' own main: one data folder for the whole program (certificate, stores),
// set before anything reads a preference.
#include "DirectTestSupport.h"

#include "Server/Core/AuthenticationManager.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Core/Value.h"
#include "Server/Core/PathManager.h"
#include "Server/Foundation/Crypto.h"
#include "support/TempDir.h"

#include <Poco/Crypto/EVPPKey.h>
#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/NetworkInterface.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Core::InfoUtil;
using Vantrell::Halvern::Model::ItemId;

namespace PelloroTest {

ItemId directItemId(const std::string& path)
{
    // The loader id "direct" is what canHandle() looks for, and the path travels in the id as a
    // property that itemPath() reads back.
    ItemId itemId("direct", "test-server");
    itemId.setProperty("path", String(path));
    return itemId;
}

bool DirectFileLoader::canHandle(const ItemId& itemId) const
{
    return itemId.loaderId == "direct";
}

void DirectFileLoader::load(const ItemId&, const LoadSettings&, LoadResult& result, ModificationWatcher*)
{
    // The failure is reported through the result, so the caller sees an ordinary load error and no
    // exception.
    result.setProperty(PROP_ERROR_MESSAGE, Vantrell::Halvern::Model::Value("Not supported"));
}

void DirectFileLoader::deleteModificationWatcher(ModificationWatcher* watcher)
{
    delete watcher;
}

void DirectFileLoader::cancelLoad(const ItemId&)
{
}

String DirectFileLoader::itemPath(const ItemId& itemId) const
{
    // An id without the property falls back to the string of an empty Value.
    return itemId.property("path", Vantrell::Halvern::Model::Value()).string();
}

bool DirectFileLoader::checkAccess(const ItemId&, const String& userName) const
{
    // Everyone else is admitted, including a request with an empty user name.
    return userName != "stranger";
}

namespace {

void initialiseTls()
{
    static std::once_flag once;
    // Poco's SSL manager is one per process, so later secure servers reuse this context. If the
    // body throws, the flag stays unset and the next call tries again.
    std::call_once(once, [] {
        String certificate;
        String key;
        if (!InfoUtil::instance().getCredentialsLocation(certificate, key))
            throw std::runtime_error("no server certificate");
        Poco::Net::initializeSSL();
        // The file arguments stay empty because certificate and key are set below, where the key
        // can be given its password. VERIFY_NONE means that clients are not asked for a
        // certificate.
        Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, "", "", "",
                                                                 Poco::Net::Context::VERIFY_NONE);
        context->useCertificate(Poco::Crypto::X509Certificate(certificate.str()));
        context->usePrivateKey(Poco::Crypto::EVPPKey("", key.str(), InfoUtil::instance().getPrivateKeyPassword().str()));
        Poco::Net::SSLManager::instance().initializeServer(nullptr, nullptr, context);
    });
}

} // namespace

DirectServer::DirectServer(Vantrell::Halvern::Network::HTTPRequestHandlerFactory::Ptr factory, bool secure,
                           int maxConnectionsPerClient)
    : _secure(secure)
{
    prepareHTTPServerTests();
    if (secure)
        initialiseTls();
    // A process-wide switch, set before the server starts and put back to false by the destructor.
    // Two DirectServer objects alive at once would therefore change it for each other.
    InfoUtil::instance().setAreSecureConnectionsSupported(secure);
    _server = new TestServer(findFreePorts(1));
    _server->registerFactory(factory);
    // Zero is passed on as a real limit; only negative values keep the server's default.
    if (maxConnectionsPerClient >= 0)
        _server->setMaxConnectionsPerClient(maxConnectionsPerClient);
    _server->startServer();
    // Starting is not complete when startServer() returns, so the port is read only after the
    // running state is reached.
    if (!_server->waitForState(Vantrell::Halvern::Network::eServerRunning))
        throw std::runtime_error("server did not start");
    _port = _server->getPort();
}

DirectServer::~DirectServer()
{
    _server->stopServer();
    InfoUtil::instance().setAreSecureConnectionsSupported(false);
}

std::string DirectServer::url(const std::string& path, const std::string& host) const
{
    // Path is appended as it is, so it has to begin with a slash and be encoded already.
    return std::string(_secure ? "https" : "http") + "://" + host + ":" + std::to_string(_port) + path;
}

std::string setServerPassword(const std::string& password)
{
    // Clears what an earlier test left in the shared manager before the new credentials are set.
    Vantrell::Halvern::Model::AuthenticationManager::instance().reset();
    Vantrell::Halvern::Model::AuthenticationManager::instance().setSingleUserCredentials("", password);
    // Clients send the password salted with the server's salt, not the plain text, so tests put
    // this value into their requests.
    return Vantrell::Foundation::Crypto::applyServerSalt(password, InfoUtil::instance().serverPasswordSalt()).str();
}

std::string nonLoopbackAddress()
{
    for (const Poco::Net::NetworkInterface& nic : Poco::Net::NetworkInterface::list())
    {
        if (nic.isLoopback() || !nic.isUp())
            continue;
        for (const auto& entry : nic.addressList())
        {
            const Poco::Net::IPAddress& address = entry.get<Poco::Net::NetworkInterface::IP_ADDRESS>();
            // The first match wins. IPv6 is passed over, so the result can stand in a URL without
            // brackets.
            if (address.family() == Poco::Net::IPAddress::IPv4 && !address.isLoopback() && !address.isWildcard())
                return address.toString();
        }
    }
    return std::string();
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened gives an empty string, the same as an empty file.
    text << file.rdbuf();
    return text.str();
}

std::string queryEncode(const std::string& text)
{
    std::string encoded;
    // The listed characters are encoded in addition to those that Poco always encodes, so "a&b c"
    // becomes "a%26b%20c" and cannot split the query.
    Poco::URI::encode(text, "!#$&'()*+,/:;=?@[]\"{}% ", encoded);
    return encoded;
}

} // namespace PelloroTest

int main(int argc, char** argv)
{
    // Held by pointer so that the folder is removed at a chosen point, after all tests and before
    // main returns.
    PelloroTest::TempDir* root = new PelloroTest::TempDir;
    Vantrell::Halvern::PathManager::instance().setCustomPath(Vantrell::Halvern::PathManager::ApplicationSupportPath,
                                                             root->path() + "/data/");
    InfoUtil::instance().setApplicationName("Pelloro");
    ::testing::InitGoogleTest(&argc, argv);
    // The result is kept because the folder is deleted before it is returned.
    const int result = RUN_ALL_TESTS();
    delete root;
    return result;
}
