/*
 * Answers a request for one item's file: the request is resolved to an item id and a user, access
 * is checked, the range is settled, and the bytes are copied in blocks. A check that fails sends
 * its own answer and returns before the item is marked as in use. Status and headers must be
 * complete before the body stream is opened, since opening it sends them. An item that is a
 * converted copy is reported to ItemCleanupManager before the transfer and released after the try
 * block, so a transfer that throws releases it too.
 */
#include "Server/Core/ItemRequestHandler.h"

#include "Server/Core/AuthenticationManager.h"
#include "Server/Core/ConversionService.h"
#include "Server/Core/ItemCleanupManager.h"
#include "Server/Core/ItemLoader.h"
#include "Server/Core/ItemMap.h"
#include "Server/Core/Range.h"
#include "Server/Core/ResourceHash.h"
#include "Server/Core/SleepPreventer.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Path.h>
#include <Poco/Thread.h>
#include <Poco/URI.h>

#include <atomic>
#include <fstream>
#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Network {

const Foundation::String ItemRequestHandler::ETAG_PREFIX("eTag");
const Foundation::String ItemRequestHandler::ETAG_FILE_BEING_CONVERTED("eTagFileBeingConverted");

namespace {

const char* const CLEANUP_CLIENT = "ItemRequestHandler";
// Poco's enumeration has no such status, hence the cast; the reason phrase has to be given along
// with it.
const Poco::Net::HTTPResponse::HTTPStatus STATUS_IN_CONVERSION_QUEUE = static_cast<Poco::Net::HTTPResponse::HTTPStatus>(700);

// In microseconds: the default of 300 seconds is held as 300000000. Atomic because requests on
// several threads read it while a test may change it.
std::atomic<Poco::Int64> sendTimeoutUs{Poco::Int64(ItemRequestHandler::SEND_TIMEOUT_SECONDS) * 1000000};

// An early answer with the status's standard reason phrase, and no body.
void answer(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status)
{
    response.setStatusAndReason(status);
    response.setKeepAlive(false);
    response.send();
}

// A Poco exception counts as not readable, so callers need no handling of their own. Besides the
// check before the transfer, the copy loop calls this once per block.
bool isReadable(const Foundation::String& path)
{
    try
    {
        Poco::File file(path.str());
        return file.exists() && file.canRead();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

} // namespace

ItemRequestHandler::~ItemRequestHandler()
{
}

void ItemRequestHandler::setSendTimeoutForTesting(const Poco::Timespan& timeout)
{
    // A negative span restores the default as well as a zero one.
    sendTimeoutUs = timeout.totalMicroseconds() > 0 ? timeout.totalMicroseconds()
                                                    : Poco::Int64(SEND_TIMEOUT_SECONDS) * 1000000;
}

Foundation::String ItemRequestHandler::getETagForPath(const Foundation::String& path, bool beingConverted)
{
    if (beingConverted)
        return ETAG_FILE_BEING_CONVERTED;
    return ETAG_PREFIX + Model::ResourceHash::forFile(path);
}

// Builds both forms of the name in one pass each. For a name of a, a double quote, é and .mp4, the
// quoted form gets a backslash before the quote and two underscores for the two UTF-8 bytes of é,
// while the extended form reads a%22%C3%A9.mp4.
Foundation::String ItemRequestHandler::contentDisposition(const Foundation::String& fileName)
{
    std::string quoted;
    // The bytes are read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be
    // negative, pass the test for control characters and make the name be refused.
    for (unsigned char c : fileName.str())
    {
        if (c < 0x20 || c == 0x7F)
            return Foundation::String();
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += static_cast<char>(c);
    }
    // The quoted form is for clients that do not read the extended one: bytes outside ASCII
    // are replaced there, and given exactly in filename*.
    std::string ascii;
    for (unsigned char c : quoted)
        ascii += c < 0x80 ? static_cast<char>(c) : '_';
    std::string encoded;
    // The second argument lists characters to escape beyond those Poco escapes anyway. A semicolon
    // or quote left bare could end the parameter early; "a;b" becomes "a%3Bb".
    Poco::URI::encode(fileName.str(), "!#$&+,/:;=?@[]\"'()*<>\\^`{|}% ", encoded);
    return Foundation::String("inline; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded);
}

void ItemRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                       bool secure)
{
    Core::ScopedSleepPreventer awake;
    // The id and the flag below are declared outside the try block because the release at the end
    // of the method needs them after an exception.
    Model::ItemId itemId;
    bool usesConvertedCopy = false;
    try
    {
        // Credentials may come in the query: nothing here logs the URI or the query.
        Poco::Net::HTMLForm form;
        form.load(request);
        const Foundation::String itemIdText = form.get("itemId", "");
        const Foundation::String mappedId = form.get("mappedId", "");
        const Foundation::String userName = form.get("userName", "");
        const Foundation::String password = form.get("password", "");

        // The handler accepts plain HTTP connections in general, so the rule that credentials
        // travel only over TLS is enforced here. A request that gives a mapped name may use
        // either.
        if (mappedId.empty() && !secure)
        {
            TAVR_WARNING("Trying to access file that is not mapped through HTTP.");
            answer(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            return;
        }

        Foundation::String user;
        bool authenticated = false;
        if (!mappedId.empty())
        {
            TAVR_LOG("ItemRequestHandler::handleRequest() for mappedId %s", mappedId.c_str());
            // The published name stands in for credentials, and access is checked below for the
            // user it was published for. A name that is not mapped gives an empty id and so ends
            // in the 400 answer.
            itemId = ItemMap::instance().getItemId(mappedId, user);
            authenticated = true;
        }
        else
        {
            // The outcome is only kept here. The id is examined first, so an unusable one is
            // answered with 400 whatever the credentials were.
            authenticated = Model::AuthenticationManager::instance().authenticate(userName, password, user);
            TAVR_LOG("ItemRequestHandler::handleRequest() for itemId %s", itemIdText.c_str());
            itemId = Model::ItemId::deserialize(itemIdText);
        }

        if (itemId.isEmpty())
        {
            TAVR_WARNING("Bad request - invalid itemId");
            answer(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            return;
        }

        const Foundation::AutoPtr<ItemLoader> loader = ItemLoader::loaderForId(itemId);
        // The order of the tests matters: checkAccess needs a loader and is reached only for an
        // authenticated request.
        if (!authenticated || !loader || !loader->checkAccess(itemId, user))
        {
            TAVR_WARNING("Attempting to stream file without proper authentication");
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED, "Authentication Failed");
            response.setKeepAlive(false);
            // The thread is held for a second before the refusal goes out, which slows down
            // repeated attempts on one connection.
            Poco::Thread::sleep(1000);
            response.send();
            return;
        }

        Model::ConversionService& conversions = Model::ConversionService::instance();
        const Model::ConversionService::ConversionState state = conversions.conversionState();
        // This comes before the file is looked up, so an item waiting for conversion gets status
        // 700 rather than 404 when its file does not exist yet.
        for (const Model::ConversionService::ConversionItem& queued : state.queue)
        {
            if (queued.targetItemId == itemId)
            {
                TAVR_INFO("Trying to download file still in conversion queue");
                response.setStatusAndReason(STATUS_IN_CONVERSION_QUEUE, "File is still in conversion queue");
                response.setKeepAlive(false);
                response.send();
                return;
            }
        }

        const Foundation::String path = ItemLoader::pathForId(itemId);
        bool exists = false;
        // A path that Poco cannot examine leaves exists false and is answered like a missing file.
        try
        {
            exists = !path.empty() && Poco::File(path.str()).exists();
        }
        catch (const Poco::Exception&)
        {
        }
        if (!exists)
        {
            answer(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            TAVR_ERROR("File %s not found", path.c_str());
            return;
        }
        if (!isReadable(path))
        {
            answer(response, Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED);
            TAVR_ERROR("File %s can not be read", path.c_str());
            return;
        }
        conversions.isBeingConverted(itemId);

        Foundation::String range = request.get("Range", "");
        Foundation::String ifRange = request.get("If-Range", "");
        Foundation::String etag;
        // If-Range counts only when it starts with "eTag"; any other text, or none, is cleared and
        // leaves the range as requested. The file is hashed only when the client sends back a hash
        // tag, as the other cases use the fixed tag.
        if (ifRange.str().compare(0, ETAG_PREFIX.size(), ETAG_PREFIX.str()) != 0)
        {
            ifRange = Foundation::String();
            etag = ETAG_FILE_BEING_CONVERTED;
        }
        else
            etag = ifRange == ETAG_FILE_BEING_CONVERTED ? ETAG_FILE_BEING_CONVERTED : getETagForPath(path, false);
        // A tag that no longer matches means the client's part belongs to other content. Dropping
        // the range makes the answer a 200 with the whole file, so old and new bytes are not
        // joined.
        if (!ifRange.empty() && ifRange != etag)
            range = Foundation::String();

        Poco::File file(path.str());
        const Poco::UInt64 size = file.getSize();
        Foundation::Vector<Core::Range> ranges;
        if (!range.empty())
        {
            ranges = Core::Range::parse(range, size);
            if (ranges.empty())
            {
                response.set("Content-Range", "bytes */" + std::to_string(size));
                response.set("ETag", etag.str());
                response.setContentLength64(0);
                response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE);
                response.send();
                return;
            }
        }

        // An original item on record means that this one is a converted copy. The flag is set
        // after the access was reported, so the release at the end runs only for an access that
        // went through.
        if (!conversions.getOriginalItemInfo(itemId).itemId.isEmpty())
        {
            Model::ItemCleanupManager::instance().clientAccessedItem(CLEANUP_CLIENT, itemId);
            usesConvertedCopy = true;
        }

        Poco::Int64 start = 0;
        Poco::UInt64 length = size;
        if (!ranges.empty())
        {
            // Only the first range is served; further ones are ignored. With first 200 and last
            // 499 in a file of 1000 bytes, the header reads "bytes 200-499/1000", start is 200 and
            // length is 300.
            const Core::Range& first = ranges[0];
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT);
            response.set("Content-Range", "bytes " + std::to_string(first.first) + "-" + std::to_string(first.last) +
                                              "/" + std::to_string(size));
            start = first.first;
            // The comparison keeps a negative count from wrapping to a huge unsigned length.
            length = first.last >= first.first ? Poco::UInt64(first.last - first.first + 1) : 0;
        }
        else
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);

        response.setContentLength64(length);
        response.setContentType("video/mp4");
        response.set("Accept-Ranges", "bytes");
        response.setKeepAlive(false);
        response.set("Last-Modified",
                     Poco::DateTimeFormatter::format(file.getLastModified(), Poco::DateTimeFormat::HTTP_FORMAT));
        const Foundation::String disposition = contentDisposition(Poco::Path(path.str()).getFileName());
        if (!disposition.empty())
            response.set("Content-Disposition", disposition.str());
        else
            TAVR_WARNING("File name of %s holds control characters; sent without a name", path.c_str());
        response.set("ETag", etag.str());

        std::ifstream input(path.str(), std::ios::binary);
        input.seekg(start);
        // Sends the status line and headers, so nothing set on the response after this reaches the
        // client. A later failure can only cut the body short of the announced length.
        std::ostream& body = response.send();
        // A stalled client must not hold this thread for ever.
        if (Poco::Net::HTTPServerRequestImpl* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request))
            impl->socket().setSendTimeout(Poco::Timespan(sendTimeoutUs.load()));

        std::unique_ptr<char[]> buffer(new char[BUFFER_SIZE]);
        Poco::UInt64 remaining = length;
        Poco::UInt64 written = 0;
        while (remaining > 0)
        {
            // The file is checked again before each block, so one that is deleted or loses its
            // read permission during the transfer ends it.
            if (!input.good() || !body.good() || !isReadable(path))
                break;
            // A length of 300000 is copied as 131072, 131072 and 37856 bytes.
            const std::streamsize wanted = static_cast<std::streamsize>(std::min<Poco::UInt64>(remaining, BUFFER_SIZE));
            input.read(buffer.get(), wanted);
            const std::streamsize got = input.gcount();
            // A failed write does not leave the loop here. The standard stream marks itself bad
            // when its buffer fails, and the test at the top of the next pass then stops the copy.
            try
            {
                body.write(buffer.get(), got);
                written += static_cast<Poco::UInt64>(got);
            }
            catch (const Poco::Exception& exc)
            {
                TAVR_DEBUG("Exception caught: %s", exc.displayText().c_str());
            }
            catch (...)
            {
                TAVR_WARNING("Unknown exception occured, last written position = %d", static_cast<int>(written));
            }
            remaining -= std::min<Poco::UInt64>(remaining, static_cast<Poco::UInt64>(got));
            // Nothing read means the file ended before the expected length, for instance because
            // it was shortened after its size was taken.
            if (got == 0)
                break;
        }
        body.flush();
        input.close();
    }
    catch (const Poco::Exception& exc)
    {
        TAVR_WARNING("Exception caught: %s", exc.displayText().c_str());
    }
    catch (...)
    {
        TAVR_WARNING("Unknown exception occured");
    }

    // Reached after a normal end and after a caught exception alike. No return lies between
    // setting the flag and this point, so each reported access is matched by one attempt to
    // release it.
    if (usesConvertedCopy)
    {
        try
        {
            Model::ItemCleanupManager::instance().clientDoneWithItem(CLEANUP_CLIENT, itemId,
                                                                     Model::ItemCleanupManager::eDoneUndated);
        }
        catch (const Poco::Exception& exc)
        {
            TAVR_WARNING("Exception caught: %s", exc.displayText().c_str());
        }
    }
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
