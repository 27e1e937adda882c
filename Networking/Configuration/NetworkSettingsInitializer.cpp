/*
 * Prepares Poco's process-wide HTTP and TLS state. initialize() takes the lock, registers "http",
 * builds the server context if asked, then the client contexts, and stops at the first SSL step
 * that fails. The server step gives the SSL manager its passphrase handler before loading the
 * private key, and installs the context only once it is complete. Exceptions from the loading
 * helpers end in the SSL steps, which log them and return false. A second client context, which
 * does not verify peers, is kept aside for receiverClientContext().
 */
#include "Networking/Configuration/NetworkSettingsInitializer.h"

#include "Networking/Configuration/CustomPassphraseHandler.h"
#include "Server/Core/InfoUtil.h"

#include <Poco/Exception.h>
#include <Poco/Net/AcceptCertificateHandler.h>
#include <Poco/Net/HTTPSSessionInstantiator.h>
#include <Poco/Net/HTTPSessionFactory.h>
#include <Poco/Net/HTTPSessionInstantiator.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Network {

using Foundation::String;
using Poco::Net::Context;
using Poco::Net::SSLManager;

const char* const NetworkSettingsInitializer::SERVER_SESSION_ID_CONTEXT = "MorvaskelintobleServerTLSContext";
// Shared by the client and server contexts. ADH suites are barred because they use no certificate,
// and @STRENGTH puts the strongest suites first.
const char* const NetworkSettingsInitializer::CIPHER_LIST = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";

namespace {

const int VERIFICATION_DEPTH = 9;

struct FileClose
{
    void operator()(FILE* file) const { std::fclose(file); }
};
typedef std::unique_ptr<FILE, FileClose> FilePtr;

// Frees only this holder's reference; SSL_CTX_use_PrivateKey() takes one of its own, so the
// context keeps the key.
struct PKeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};

// The text of the TLS library's most recent error, empty when there is none.
std::string lastSSLError()
{
    const unsigned long code = ERR_peek_last_error();
    if (code == 0)
        return std::string();
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

// Asks the SSL manager's server passphrase handler, for contexts without a callback of
// their own (OpenSSL would otherwise prompt on the terminal).
int serverPassphrase(char* buffer, int size, int, void*)
{
    Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr handler = SSLManager::instance().serverPassphraseHandler();
    if (!handler || size <= 0)
        return 0;
    std::string passphrase;
    handler->onPrivateKeyRequested(nullptr, passphrase);
    // One byte is kept for the terminating zero, so a longer passphrase is cut: with size 5, eight
    // characters become four.
    const int length = std::min(size - 1, static_cast<int>(passphrase.size()));
    std::memcpy(buffer, passphrase.data(), length);
    buffer[length] = 0;
    return length;
}

Context::Params contextParams(Context::VerificationMode mode, bool loadDefaultCAs)
{
    // No key or certificate path is set here, so Poco's Context loads neither; the server step
    // loads them itself.
    Context::Params params;
    params.verificationMode = mode;
    params.verificationDepth = VERIFICATION_DEPTH;
    params.loadDefaultCAs = loadDefaultCAs;
    params.cipherList = NetworkSettingsInitializer::CIPHER_LIST;
    return params;
}

Context::Ptr makeClientContext(Context::VerificationMode mode, bool loadDefaultCAs)
{
    Context::Ptr context = new Context(Context::TLS_CLIENT_USE, contextParams(mode, loadDefaultCAs));
    context->requireMinimumProtocol(Context::PROTO_TLSV1_2);
    context->enableSessionCache(true);
    return context;
}

void loadPrivateKey(Context& context, const String& path)
{
    FilePtr file(std::fopen(path.c_str(), "r"));
    if (!file)
        return; // a key that cannot be opened is passed over
    SSL_CTX* ssl = context.sslContext();
    // An encrypted key needs a password callback. The context's own is preferred, and
    // serverPassphrase() is used when there is none.
    pem_password_cb* callback = SSL_CTX_get_default_passwd_cb(ssl);
    void* userData = SSL_CTX_get_default_passwd_cb_userdata(ssl);
    if (!callback)
        callback = serverPassphrase;
    std::unique_ptr<EVP_PKEY, PKeyFree> key(PEM_read_PrivateKey(file.get(), nullptr, callback, userData));
    const std::string message = "Error loading private key from file " + path.str();
    if (!key)
        throw Poco::Net::SSLContextException(message, "Empty Key");
    if (SSL_CTX_use_PrivateKey(ssl, key.get()) != 1)
        throw Poco::Net::SSLContextException(message, lastSSLError());
}

void loadCertificateChain(Context& context, const String& path)
{
    const std::string message = "Error setting certificate from file " + path.str();
    SSL_CTX* ssl = context.sslContext();
    // Errors left on this thread by earlier calls would otherwise make the ERR_peek_error() check
    // below refuse a good certificate.
    ERR_clear_error();
    FilePtr file(std::fopen(path.c_str(), "r"));
    if (!file)
        throw Poco::Net::SSLContextException(message, std::strerror(errno));
    std::unique_ptr<X509, X509Free> certificate(PEM_read_X509_AUX(file.get(), nullptr, nullptr, nullptr));
    // OpenSSL can leave an error in the queue although the call returned 1, so the queue is
    // checked as well as the result.
    if (!certificate || SSL_CTX_use_certificate(ssl, certificate.get()) != 1 || ERR_peek_error() != 0)
        throw Poco::Net::SSLContextException(message, lastSSLError());

    // The file holds the server's own certificate first and the rest of the chain after it. Chain
    // certificates added earlier are dropped, so the context ends up with this file's chain alone.
    SSL_CTX_clear_extra_chain_certs(ssl);
    for (;;)
    {
        X509* further = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
        if (!further)
            break;
        // On success the context owns the certificate; only after a failure is it still ours to
        // free.
        if (SSL_CTX_add_extra_chain_cert(ssl, further) != 1)
        {
            X509_free(further);
            throw Poco::Net::SSLContextException(message, lastSSLError());
        }
    }
    // The end of the file shows as "no start line"; anything else is a damaged certificate.
    const unsigned long error = ERR_peek_last_error();
    if (error != 0 && !(ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE))
        throw Poco::Net::SSLContextException(message, lastSSLError());
    // Removes the expected end-of-file error, which a later TLS call on this thread could mistake
    // for its own.
    ERR_clear_error();
}

} // namespace

NetworkSettingsInitializer& NetworkSettingsInitializer::instance()
{
    // Never destroyed: TLS sessions may outlive every static destructor.
    static NetworkSettingsInitializer* initializer = new NetworkSettingsInitializer();
    return *initializer;
}

bool NetworkSettingsInitializer::initialize(bool withServerContext)
{
    // The mutex has to be recursive: initializeSSLClientContext() locks it again while this call
    // holds it.
    Poco::ScopedLock<Poco::Mutex> lock(_mutex);
    if (_initialized)
        return true;

    Poco::Net::HTTPSessionFactory::defaultFactory().registerProtocol("http", new Poco::Net::HTTPSessionInstantiator());

    if (withServerContext)
    {
        if (!initializeSSLServerContext())
            return false;
    }
    else
    {
        Core::InfoUtil::instance().setAreSecureConnectionsSupported(false);
    }

    if (!initializeSSLClientContext())
        return false;
    // Set only after the steps succeeded. Until uninitialize() clears it, later calls return early
    // whatever their argument, so a process initialized without the server context does not gain
    // one by calling again.
    _initialized = true;
    return true;
}

bool NetworkSettingsInitializer::uninitialize()
{
    Poco::Net::uninitializeSSL();
    _initialized = false;
    return true;
}

bool NetworkSettingsInitializer::initializeSSLClientContext()
{
    try
    {
        Poco::Net::initializeSSL();
        // Every peer reached without a context of its own must prove who it is; a
        // certificate the CAs do not vouch for is refused, not waved through.
        SSLManager::InvalidCertificateHandlerPtr handler = new Poco::Net::RejectCertificateHandler(false);
        Context::Ptr context = makeClientContext(Context::VERIFY_RELAXED, true);
        // Loads no CAs because this context does not check peers; it is kept apart and is not
        // given to the SSL manager as its default.
        Context::Ptr receiverContext = makeClientContext(Context::VERIFY_NONE, false);
        SSLManager::instance().initializeClient(nullptr, handler, context);
        {
            Poco::ScopedLock<Poco::Mutex> lock(_mutex);
            _receiverContext = receiverContext;
        }
        // Registered last, because sessions made through it rely on the default client context
        // installed above.
        Poco::Net::HTTPSessionFactory::defaultFactory().registerProtocol("https",
                                                                         new Poco::Net::HTTPSSessionInstantiator());
        return true;
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("Exception while initializing SSL client context: %s", e.displayText().c_str());
    }
    catch (...)
    {
        TAVR_ERROR("Unhandled exception while initializing SSL client context");
    }
    return false;
}

bool NetworkSettingsInitializer::initializeSSLServerContext()
{
    try
    {
        Poco::Net::initializeSSL();
        String certificatePath;
        String privateKeyPath;
        Core::InfoUtil::instance().getCredentialsLocation(certificatePath, privateKeyPath);

        // In place before the key is read: the context's password callback asks the SSL
        // manager, which asks the server passphrase handler.
        SSLManager::PrivateKeyPassphraseHandlerPtr passphraseHandler = new CustomPassphraseHandler(true);
        SSLManager::InvalidCertificateHandlerPtr certificateHandler = new Poco::Net::AcceptCertificateHandler(true);
        // This first call has no context yet and only installs the handlers; the call further down
        // repeats them with the finished context.
        SSLManager::instance().initializeServer(passphraseHandler, certificateHandler, nullptr);

        Context::Ptr context = new Context(Context::TLS_SERVER_USE, contextParams(Context::VERIFY_RELAXED, false));
        if (!privateKeyPath.empty())
            loadPrivateKey(*context, privateKeyPath);
        if (!certificatePath.empty())
            loadCertificateChain(*context, certificatePath);
        // OpenSSL needs a session id context to resume sessions on a server that asks for client
        // certificates.
        context->enableSessionCache(true, SERVER_SESSION_ID_CONTEXT);

        SSLManager::instance().initializeServer(passphraseHandler, certificateHandler, context);
        Core::InfoUtil::instance().setAreSecureConnectionsSupported(true);
        return true;
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("Error occurred while initializing SSL: %s", e.displayText().c_str());
    }
    catch (...)
    {
        TAVR_ERROR("Unhandled exception while initializing SSL");
    }
    Core::InfoUtil::instance().setAreSecureConnectionsSupported(false);
    return false;
}

Poco::Net::Context::Ptr NetworkSettingsInitializer::receiverClientContext()
{
    Poco::ScopedLock<Poco::Mutex> lock(_mutex);
    // Copied under the lock, so the pointer is not read while initializeSSLClientContext()
    // replaces it.
    return _receiverContext;
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
