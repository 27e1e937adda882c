/*
 * Finds one device's network address by asking each available discovery service at once and
 * reports the outcome through a callback. start registers the request, arms the timeout and opens
 * one question per service; a resolved question goes on to an address lookup, and the first
 * address is written to the device. The list of open questions is the shared state: an answer
 * counts only while its question is in it, and failure is reported once the last one has left.
 * Success, failure, timeout and cancelling all finish in done, which drops the registry's
 * reference.
 */
#include "Common/ResolveRequest.h"

#include "Common/MainLoop.h"

namespace Vantrell {
namespace Pelloro {

using Halvern::Networking::Bonjour::BonjourDiscovery;

namespace {

// Both take the message first and the service name second, since failed fills in whichever of the
// two it is given.
const char* const RESOLVE_FAILED = "Error '%s' during resolving reported by %s";
const char* const ADDRESS_FAILED = "Error '%s' while getting address reported by %s";

} // namespace

Foundation::Map<Browser::Handle, Foundation::AutoPtr<ResolveRequest>> ResolveRequest::_instances;

ResolveRequest::Question::Question(BonjourDiscovery* service, const BonjourBrowseItem& source)
    : discovery(service)
    , operationHandle(BonjourDiscovery::INVALID_HANDLE)
    , item(new BonjourBrowseItem(source))
{
}

void ResolveRequest::Question::runResolve(BonjourDiscovery::ResolveDelegate* delegate)
{
    // The handle is stored only when resolve returns, so an answer given from inside the call
    // still meets INVALID_HANDLE here.
    operationHandle = discovery->resolve(item, delegate);
}

void ResolveRequest::Question::runGetAddress(BonjourDiscovery::GetAddressDelegate* delegate)
{
    // Replaces the resolve's handle: from now on answers are matched, and cancelling is done,
    // against the address lookup.
    operationHandle = discovery->getAddress(item, delegate);
}

ResolveRequest::ResolveRequest(Browser::Handle requestHandle, Device::Ptr target, Browser::ResolveCallback outcome,
                               std::int32_t timeoutMs)
    : device(target)
    , callback(outcome)
    , timeout(timeoutMs)
    , timeoutPerformId(MainLoop::NO_ID)
    , handle(requestHandle)
{
}

ResolveRequest::~ResolveRequest() {}

Foundation::AutoPtr<ResolveRequest> ResolveRequest::strongSelf()
{
    // The AutoPtr takes over a reference without adding one, so one must be retained first;
    // otherwise the end of the local would release a reference held elsewhere.
    retain();
    return Foundation::AutoPtr<ResolveRequest>(this);
}

Halvern::Logging::Tag ResolveRequest::tavr_getLoggingTag() const
{
    return Halvern::Logging::Tag(Foundation::String(), static_cast<Poco::Int32>(handle));
}

// Returns the handle even when all services refused at once; the callback has then already run
// with false.
Browser::Handle ResolveRequest::start()
{
    Foundation::AutoPtr<ResolveRequest> keep = strongSelf();
    TAVR_INFO("Resolving device %s", device->displayName().c_str());
    _instances[handle] = keep;
    // The closure holds a bare pointer to the request, so done cancels it before letting the
    // registry's reference go.
    timeoutPerformId = MainLoop::get().schedulePerform([this]() { timedOut(); }, timeout);

    _starting = true;
    bool anyFailed = false;
    for (BonjourDiscovery* discovery : BonjourDiscovery::availableDiscoveryServices())
    {
        Foundation::AutoPtr<Question> question(new Question(discovery, *device->browseItem()));
        questions.pushBack(question);
        // A refusal inside runResolve makes failed erase the question, which shows as a smaller
        // count. With two services, the first refusing takes it from 1 to 0 and sets anyFailed;
        // the second brings it back to 1, so the request goes on.
        const size_t before = questions.size();
        question->runResolve(this);
        if (questions.size() < before)
            anyFailed = true;
    }
    _starting = false;

    // A service that refuses at once must not end a resolution another service can still
    // serve: only when every question has failed does the request end here.
    if (anyFailed && questions.empty())
    {
        TAVR_ERROR(RESOLVE_FAILED, _lastStartFailure.c_str(), _lastStartFailureService.c_str());
        Browser::ResolveCallback outcome = callback;
        if (outcome)
            outcome(false);
        done();
    }
    return handle;
}

// Ends the request without calling the callback.
void ResolveRequest::cancel()
{
    Foundation::AutoPtr<ResolveRequest> keep = strongSelf();
    TAVR_INFO("Resolving cancelled");
    done();
}

void ResolveRequest::cancel(Browser::Handle requestHandle)
{
    // A handle that is unknown or already finished gives an empty pointer, and nothing happens.
    Foundation::AutoPtr<ResolveRequest> request =
        _instances.get(requestHandle, Foundation::AutoPtr<ResolveRequest>());
    if (request)
        request->cancel();
}

void ResolveRequest::onServiceResolved(BonjourDiscovery& discovery, BonjourDiscovery::Handle operation,
                                       BonjourBrowseItem::Ptr)
{
    BonjourDiscovery* service = &discovery;
    MainLoop::perform(this, [this, service, operation]() { serviceResolved(service, operation); }, -1);
}

void ResolveRequest::onResolveError(BonjourDiscovery& discovery, BonjourDiscovery::Handle operation,
                                    BonjourBrowseItem::Ptr, const Foundation::String& message)
{
    BonjourDiscovery* service = &discovery;
    const Foundation::String text = message;
    MainLoop::perform(this, [this, service, operation, text]() { failed(service, operation, text, RESOLVE_FAILED); },
                      -1);
}

void ResolveRequest::onAddressAvailable(BonjourDiscovery& discovery, BonjourDiscovery::Handle operation,
                                        BonjourBrowseItem::Ptr item)
{
    BonjourDiscovery* service = &discovery;
    MainLoop::perform(this, [this, service, operation, item]() { addressAvailable(service, operation, item); }, -1);
}

void ResolveRequest::onGetAddressError(BonjourDiscovery& discovery, BonjourDiscovery::Handle operation,
                                       BonjourBrowseItem::Ptr, const Foundation::String& message)
{
    BonjourDiscovery* service = &discovery;
    const Foundation::String text = message;
    MainLoop::perform(this, [this, service, operation, text]() { failed(service, operation, text, ADDRESS_FAILED); },
                      -1);
}

void ResolveRequest::serviceResolved(BonjourDiscovery* discovery, BonjourDiscovery::Handle operation)
{
    Foundation::AutoPtr<ResolveRequest> keep = strongSelf();
    TAVR_DEBUG("Service resolved by %s", discovery->serviceName().c_str());
    Foundation::AutoPtr<Question> question = findQuestion(discovery, operation);
    if (question)
        question->runGetAddress(this);
}

void ResolveRequest::addressAvailable(BonjourDiscovery* discovery, BonjourDiscovery::Handle operation,
                                      BonjourBrowseItem::Ptr item)
{
    Foundation::AutoPtr<ResolveRequest> keep = strongSelf();
    // The first address leads to done, which empties the list, so a second service's address finds
    // no question and cannot overwrite the device's item.
    if (!findQuestion(discovery, operation))
        return;
    *device->browseItem() = *item;
    TAVR_INFO("Device resolved to %s by %s", device->hostAddress().toString().c_str(),
              discovery->serviceName().c_str());
    Browser::ResolveCallback outcome = callback;
    if (outcome)
        outcome(true);
    done();
}

void ResolveRequest::failed(BonjourDiscovery* discovery, BonjourDiscovery::Handle operation,
                            const Foundation::String& message, const char* format)
{
    Foundation::AutoPtr<ResolveRequest> keep = strongSelf();
    Foundation::AutoPtr<Question> question = findQuestion(discovery, operation);
    if (!question)
        return;
    questions.erase(question);
    if (_starting)
    {
        _lastStartFailure = message;
        _lastStartFailureService = discovery->serviceName();
        return;
    }
    // Another service may still succeed. Of three services, the first two failures end here
    // unlogged, and the third is logged and reported.
    if (!questions.empty())
        return;
    TAVR_ERROR(format, message.c_str(), discovery->serviceName().c_str());
    Browser::ResolveCallback outcome = callback;
    if (outcome)
        outcome(false);
    done();
}

void ResolveRequest::timedOut()
{
    Foundation::AutoPtr<ResolveRequest> keep = strongSelf();
    // This perform has just fired, so done must not be given its id to cancel.
    timeoutPerformId = MainLoop::NO_ID;
    Browser::ResolveCallback outcome = callback;
    if (outcome)
        outcome(false);
    done();
}

void ResolveRequest::done()
{
    for (const Foundation::AutoPtr<Question>& question : questions)
        if (question->operationHandle != BonjourDiscovery::INVALID_HANDLE)
            question->discovery->cancel(question->operationHandle);
    // An answer already posted can still arrive after the cancelling; with the list empty,
    // findQuestion turns it away.
    questions.clear();
    MainLoop::get().cancelPerform(timeoutPerformId);
    timeoutPerformId = MainLoop::NO_ID;
    _instances->erase(handle);
}

Foundation::AutoPtr<ResolveRequest::Question> ResolveRequest::findQuestion(BonjourDiscovery* discovery,
                                                                           BonjourDiscovery::Handle operation) const
{
    for (const Foundation::AutoPtr<Question>& question : questions)
        if (question->discovery == discovery && question->operationHandle == operation)
            return question;
    return Foundation::AutoPtr<Question>();
}

} // namespace Pelloro
} // namespace Vantrell
