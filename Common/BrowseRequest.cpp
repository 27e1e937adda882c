/*
 * Drives one search from start() to done() on the main thread. start() registers the request, arms
 * the overall timeout and opens one Question per service and type. The delegate callbacks post
 * each answer to serviceFound, noMoreComing or browseError, which look up its Question, ignore it
 * if that is gone, and normally let checkDone decide whether to finish. Every ending goes through
 * done(), which drops the registry's reference, so steps that can reach it hold strongSelf()
 * first. Final callbacks run after done(), when the request is already unregistered.
 */
#include "Common/BrowseRequest.h"

#include "Common/MainLoop.h"

#include <cstdio>

namespace Vantrell {
namespace Pelloro {

using Halvern::Networking::Bonjour::BonjourDiscovery;

namespace {

const std::int32_t CHECK_INTERVAL = 250; // ms between completion checks

} // namespace

// Holds the reference that keeps a running request alive: start() adds the entry and done()
// removes it. No lock guards it, so it belongs to the main thread.
Foundation::Map<Browser::Handle, Foundation::AutoPtr<BrowseRequest>> BrowseRequest::_instances;

BrowseRequest::Question::Question(BonjourDiscovery* service, const Foundation::String& type)
    : discovery(service)
    , browseHandle(BonjourDiscovery::INVALID_HANDLE)
    , serviceType(type)
    , state(NO_ANSWER)
{
}

// Also called for repeated answers in the same state, so every found service restarts the settling
// period.
void BrowseRequest::Question::updateState(State newState)
{
    state = newState;
    timestamp.update();
}

// Both times are in milliseconds. Nothing is registered or scheduled until start().
BrowseRequest::BrowseRequest(Browser::Handle requestHandle,
                             const Foundation::BasicStringList<Foundation::String>& types,
                             Browser::FoundCallback found, Browser::DoneCallback finished,
                             Browser::ErrorCallback failed, std::int32_t timeoutMs, std::int32_t settleMs)
    : checkPerformId(MainLoop::NO_ID)
    , timeoutPerformId(MainLoop::NO_ID)
    , serviceTypes(types)
    , onFound(found)
    , onDone(finished)
    , onError(failed)
    , timeout(timeoutMs)
    , settleTime(settleMs)
    , handle(requestHandle)
{
}

BrowseRequest::~BrowseRequest() {}

Foundation::AutoPtr<BrowseRequest> BrowseRequest::strongSelf()
{
    // The AutoPtr takes over this extra reference and releases it at the end of the scope; without
    // it, that release would use up a reference held by someone else.
    retain();
    return Foundation::AutoPtr<BrowseRequest>(this);
}

// Tags log lines with the handle, so that requests running side by side can be told apart.
Halvern::Logging::Tag BrowseRequest::tavr_getLoggingTag() const
{
    return Halvern::Logging::Tag(Foundation::String(), static_cast<Poco::Int32>(handle));
}

// If every question fails during the loop, onError runs before this returns, and the caller
// receives the handle of a request that has already ended.
Browser::Handle BrowseRequest::start()
{
    Foundation::AutoPtr<BrowseRequest> keep = strongSelf();
    TAVR_INFO("Looking for %i device type(s)...", static_cast<int>(serviceTypes.size()));
    _instances[handle] = keep;
    // The timer captures a bare this; done() cancels it, so it cannot fire for a request that has
    // ended.
    timeoutPerformId = MainLoop::get().schedulePerform([this]() { timedOut(); }, timeout);

    _starting = true;
    bool anyFailed = false;
    for (BonjourDiscovery* discovery : BonjourDiscovery::availableDiscoveryServices())
    {
        for (const Foundation::String& type : serviceTypes)
        {
            Foundation::AutoPtr<Question> question(new Question(discovery, type));
            questions.pushBack(question);
            // Counted with the new question included, so a smaller size after browse() means
            // browseError has erased it. For the first question, 1 drops to 0.
            const size_t before = questions.size();
            question->browseHandle = discovery->browse(type, this);
            if (questions.size() < before)
                anyFailed = true;
        }
    }
    _starting = false;

    // A service that refuses at once must not end a request another service can still serve:
    // it fails as a whole only when every question has failed.
    if (anyFailed)
    {
        if (questions.empty())
        {
            Browser::ErrorCallback failed = onError;
            const Foundation::String message = _lastStartFailure;
            done();
            if (failed)
                failed(message);
        }
        else
            checkDone();
    }
    return handle;
}

// Ends the request silently: neither onDone nor onError is called.
void BrowseRequest::cancel()
{
    Foundation::AutoPtr<BrowseRequest> keep = strongSelf();
    TAVR_INFO("Discovery cancelled");
    done();
}

// An unknown or already finished handle finds no entry and does nothing.
void BrowseRequest::cancel(Browser::Handle requestHandle)
{
    Foundation::AutoPtr<BrowseRequest> request = _instances.get(requestHandle, Foundation::AutoPtr<BrowseRequest>());
    if (request)
        request->cancel();
}

void BrowseRequest::onServiceFound(BonjourDiscovery& discovery, BonjourDiscovery::Handle browseHandle,
                                   BonjourBrowseItem::Ptr item)
{
    BonjourDiscovery* service = &discovery;
    MainLoop::perform(this, [this, service, browseHandle, item]() { serviceFound(service, browseHandle, item); }, -1);
}

void BrowseRequest::onNoMoreComing(BonjourDiscovery& discovery, BonjourDiscovery::Handle browseHandle)
{
    BonjourDiscovery* service = &discovery;
    MainLoop::perform(this, [this, service, browseHandle]() { noMoreComing(service, browseHandle); }, -1);
}

void BrowseRequest::onBrowseError(BonjourDiscovery& discovery, BonjourDiscovery::Handle browseHandle,
                                  const Foundation::String& message)
{
    BonjourDiscovery* service = &discovery;
    // The posted step may run after this call has returned, so it captures its own string and not
    // the reference.
    const Foundation::String text = message;
    MainLoop::perform(this, [this, service, browseHandle, text]() { browseError(service, browseHandle, text); }, -1);
}

void BrowseRequest::serviceFound(BonjourDiscovery* discovery, BonjourDiscovery::Handle browseHandle,
                                 BonjourBrowseItem::Ptr item)
{
    Foundation::AutoPtr<BrowseRequest> keep = strongSelf();
    Foundation::AutoPtr<Question> question = findQuestion(discovery, browseHandle);
    if (!question)
        return;
    question->updateState(Question::FOUND);

    // Only the asked types are reported by the services; anything else makes no device.
    Device::Ptr device = Device::deviceForBrowseItem(item);
    // The same device can be reported by several services or more than once; onFound hears of it
    // only the first time.
    if (device && !hasDevice(device))
    {
        TAVR_INFO("Device %s discovered by %s", device->displayName().c_str(), discovery->serviceName().c_str());
        if (onFound)
            onFound(device);
        devices.pushBack(device);
    }

    // The caller may have cancelled the request inside onFound.
    if (findQuestion(discovery, browseHandle))
        checkDone();
}

void BrowseRequest::noMoreComing(BonjourDiscovery* discovery, BonjourDiscovery::Handle browseHandle)
{
    Foundation::AutoPtr<BrowseRequest> keep = strongSelf();
    Foundation::AutoPtr<Question> question = findQuestion(discovery, browseHandle);
    if (!question)
        return;
    // done() leaves a question in this state alone, since its browse has already ended.
    question->updateState(Question::NO_MORE_COMING);
    checkDone();
}

void BrowseRequest::browseError(BonjourDiscovery* discovery, BonjourDiscovery::Handle browseHandle,
                                const Foundation::String& message)
{
    Foundation::AutoPtr<BrowseRequest> keep = strongSelf();
    Foundation::AutoPtr<Question> question = findQuestion(discovery, browseHandle);
    if (!question)
        return;
    // The local pointer still holds the question after it has left the list.
    questions.erase(question);

    if (_starting)
    {
        _lastStartFailure = message;
        return;
    }
    // Finished questions stay in the list, so it is empty only when all have failed. If one of two
    // has finished and the other fails, one remains, and checkDone below ends the request with
    // onDone.
    if (questions.empty())
    {
        Browser::ErrorCallback failed = onError;
        done();
        if (failed)
            failed(message);
        return;
    }
    checkDone();
}

void BrowseRequest::timedOut()
{
    Foundation::AutoPtr<BrowseRequest> keep = strongSelf();
    // This timer has just fired, so its id is cleared before done() cancels what is still pending.
    timeoutPerformId = MainLoop::NO_ID;
    TAVR_INFO("Discovery has timed out, %i device(s) found", static_cast<int>(devices.size()));
    // Running out of time is a normal ending: onDone is called, not onError, even if no device was
    // found.
    Browser::DoneCallback finished = onDone;
    done();
    if (finished)
        finished();
}

void BrowseRequest::checkDone()
{
    Foundation::AutoPtr<BrowseRequest> keep = strongSelf();
    MainLoop& loop = MainLoop::get();
    // Each answer can lead here, so the pending check is replaced to keep at most one scheduled.
    loop.cancelPerform(checkPerformId);
    checkPerformId = MainLoop::NO_ID;

    bool allFinished = true;
    for (const Foundation::AutoPtr<Question>& question : questions)
        if (question->state != Question::NO_MORE_COMING)
            allFinished = false;

    Poco::Timestamp latest(0);
    // elapsed() is in microseconds, hence the factor: a settle time of 5000 ms becomes 5,000,000.
    // The cast comes first so that the product is computed in 64 bits. Questions that have not
    // answered do not delay settling; if the only answer comes after 1 s, the request settles
    // shortly after 6 s.
    const bool settled = anyQuestionReady(latest) && latest.elapsed() > Poco::Timestamp::TimeDiff(settleTime) * 1000;

    if (allFinished || settled)
    {
        TAVR_INFO("Discovery is considered complete, %i device(s) found", static_cast<int>(devices.size()));
        Browser::DoneCallback finished = onDone;
        done();
        if (finished)
            finished();
        return;
    }
    // Silence triggers no event, so settling has to be polled for.
    checkPerformId = loop.schedulePerform([this]() { checkDone(); }, CHECK_INTERVAL);
}

// Releases everything the request holds without notifying the caller; whoever calls it decides
// which callback follows.
void BrowseRequest::done()
{
    std::fprintf(stderr, "Done for %p\n", static_cast<void*>(this));
    for (const Foundation::AutoPtr<Question>& question : questions)
        if (question->state != Question::NO_MORE_COMING && question->browseHandle != BonjourDiscovery::INVALID_HANDLE)
            question->discovery->cancel(question->browseHandle);
    // With the list empty, answers already posted to the main thread find no question and are
    // dropped.
    questions.clear();

    MainLoop& loop = MainLoop::get();
    loop.cancelPerform(checkPerformId);
    loop.cancelPerform(timeoutPerformId);
    checkPerformId = MainLoop::NO_ID;
    timeoutPerformId = MainLoop::NO_ID;

    // Last: this may drop the last reference but one; callers hold their own.
    _instances->erase(handle);
}

// All three properties must match, so a receiver offering both AirPlay and Google Cast counts as
// two devices.
bool BrowseRequest::hasDevice(Device::Ptr device) const
{
    for (const Device::Ptr& known : devices)
        if (known->deviceType() == device->deviceType() && known->displayName() == device->displayName() &&
            known->deviceId() == device->deviceId())
            return true;
    return false;
}

// Service and handle are compared together, as a handle belongs to the service that issued it. A
// null result means that the question has failed or the request has ended.
Foundation::AutoPtr<BrowseRequest::Question> BrowseRequest::findQuestion(BonjourDiscovery* discovery,
                                                                         BonjourDiscovery::Handle browseHandle) const
{
    for (const Foundation::AutoPtr<Question>& question : questions)
        if (question->discovery == discovery && question->browseHandle == browseHandle)
            return question;
    return Foundation::AutoPtr<Question>();
}

// Sets latest to the newest answer time, and leaves it untouched when the result is false.
// Unanswered questions are skipped because their timestamp is only their creation time. Answers at
// 2 s and 4 s give 4 s.
bool BrowseRequest::anyQuestionReady(Poco::Timestamp& latest) const
{
    bool any = false;
    for (const Foundation::AutoPtr<Question>& question : questions)
    {
        if (question->state == Question::NO_ANSWER)
            continue;
        if (!any || question->timestamp > latest)
            latest = question->timestamp;
        any = true;
    }
    return any;
}

} // namespace Pelloro
} // namespace Vantrell
