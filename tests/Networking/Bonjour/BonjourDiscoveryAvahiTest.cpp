// The request bookkeeping and the translation of Avahi's events, driven by hand through a back
// end whose Avahi objects are stand-ins: no network, no loop thread.
#include "Networking/Bonjour/BonjourDiscoveryAvahi.h"

#include "DiscoveryRecorder.h"
#include "support/LogCapture.h"

#include <avahi-common/error.h>

#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include <map>
#include <string>
#include <vector>

#include <arpa/inet.h>

using namespace Vantrell::Halvern::Networking::Bonjour;
using BonjourTest::DiscoveryRecorder;
using BonjourTest::Event;

namespace {

// Replaces the part of the discovery that talks to Avahi. Each start method records what was asked
// and gives the request a small heap object as its reference. A test takes that pointer from
// last() and passes it with an event to browseEvent, resolveEvent or addressEvent, as an Avahi
// callback would, and the base class finds the request by it. All of this happens on the test's
// own thread.
class FakeDiscovery : public BonjourDiscoveryAvahi
{
public:
    FakeDiscovery()
        : BonjourDiscoveryAvahi(_lock, 1000, true)
    {
    }

    Vantrell::Foundation::String serviceName() override { return "Fake Discovery Service"; }

    using BonjourDiscoveryAvahi::addressEvent;
    using BonjourDiscoveryAvahi::browseEvent;
    using BonjourDiscoveryAvahi::failRequests;
    using BonjourDiscoveryAvahi::resolveEvent;

    // The stand-in object of the newest request.
    void* last() const { return _objects.empty() ? nullptr : _objects.back(); }

    // While this is not zero, each start method returns it at once, with nothing recorded and no
    // object made.
    int refuseWith = 0;
    // Stamped on each context as it starts, and failRequests picks requests by it. Just the
    // address matters; the int behind it is not read.
    void* owner = &_ownerA;
    void* otherOwner() { return &_ownerB; }

    // Fields that a kind of request does not use stay empty: a browse has a type alone, an address
    // look-up a host alone.
    struct Started
    {
        std::string kind;
        AvahiIfIndex interface;
        std::string name, type, domain, host;
    };
    std::vector<Started> started;

private:
    AvahiContext* newContext() override { return new AvahiContext(); }

    int start(AvahiContext& context, const Started& what)
    {
        if (refuseWith)
            return refuseWith;
        started.push_back(what);
        // An allocation of its own gives each running request a distinct address. The list keeps
        // the pointer even after the request has released the object, so tests can send late
        // events with it; it serves as a key and must not be dereferenced.
        _objects.push_back(new char(0));
        context.serviceRef.object = _objects.back();
        // The context carries the function that releases its object, so the base class can end a
        // request without knowing what kind of object it holds.
        context.serviceRef.free = [](void* object) { delete static_cast<char*>(object); };
        context.owner = owner;
        return 0;
    }

    int startBrowse(AvahiContext& context, const std::string& regType) override
    {
        return start(context, {"browse", AVAHI_IF_UNSPEC, "", regType, "", ""});
    }
    int startResolve(AvahiContext& context, AvahiIfIndex interface, const std::string& name,
                     const std::string& regType, const std::string& domain) override
    {
        return start(context, {"resolve", interface, name, regType, domain, ""});
    }
    int startGetAddress(AvahiContext& context, const std::string& hostName) override
    {
        return start(context, {"address", AVAHI_IF_UNSPEC, "", "", "", hostName});
    }

    Poco::Mutex _lock;
    int _ownerA = 0, _ownerB = 0;
    std::vector<void*> _objects;
};

class BonjourDiscoveryAvahiTest : public ::testing::Test
{
protected:
    // Delivers type and domain without trailing dots, as Avahi does, on interface 4. The tests
    // expect the dots back in the reported item.
    void newInstance(void* ref, const char* name)
    {
        discovery.browseEvent(ref, AVAHI_BROWSER_NEW, 4, name, "_airplay._tcp", "local", AVAHI_OK);
    }
    // The name matters for a removal; the events about the whole browse leave it empty.
    void event(void* ref, AvahiBrowserEvent e, const char* name = "")
    {
        discovery.browseEvent(ref, e, 4, name, "_airplay._tcp", "local", AVAHI_OK);
    }
    // Gives "kind:instance" for events with an item and the bare kind for others, so one
    // comparison checks content and order together.
    std::vector<std::string> names(const std::vector<Event>& events)
    {
        std::vector<std::string> result;
        for (const Event& e : events)
            result.push_back(e.kind + (e.item ? ":" + e.item->instanceName.str() : ""));
        return result;
    }

    FakeDiscovery discovery;
    DiscoveryRecorder recorder;
};

TEST_F(BonjourDiscoveryAvahiTest, BurstOfAnswersEndsWithOneNoMoreComing)
{
    const BonjourDiscovery::Handle handle = discovery.browse("_airplay._tcp.", &recorder);
    ASSERT_NE(handle, BonjourDiscovery::INVALID_HANDLE);
    // The caller's trailing dot is taken off before the type reaches the back end.
    EXPECT_EQ(discovery.started.at(0).type, "_airplay._tcp");
    void* ref = discovery.last();

    newInstance(ref, "Living Room");
    newInstance(ref, "Bedroom");
    // Avahi sends both of these once the known answers are out. Together they must yield a single
    // noMoreComing, not one each.
    event(ref, AVAHI_BROWSER_CACHE_EXHAUSTED);
    event(ref, AVAHI_BROWSER_ALL_FOR_NOW);
    // The request has ended: later answers are not handled.
    newInstance(ref, "Kitchen");
    event(ref, AVAHI_BROWSER_ALL_FOR_NOW);

    const std::vector<Event> events = recorder.events();
    ASSERT_EQ(names(events), (std::vector<std::string>{"found:Living Room", "found:Bedroom", "noMoreComing"}));
    for (const Event& e : events)
        EXPECT_EQ(e.handle, handle);
    // A found item has its dots and interface but no host or port, since browsing yields names
    // alone; filling in the rest is left to resolve.
    const BonjourBrowseItem& item = *events[0].item;
    EXPECT_EQ(item.regType.str(), "_airplay._tcp.");
    EXPECT_EQ(item.replyDomain.str(), "local.");
    EXPECT_EQ(item.interfaceIndex, 4);
    EXPECT_EQ(item.hostTarget.str(), "");
    EXPECT_EQ(item.servicePort, -1);
    // Each answer has its own item, so resolving one cannot change another.
    EXPECT_NE(events[0].item.get(), events[1].item.get());
}

TEST_F(BonjourDiscoveryAvahiTest, EmptyTypeStaysSilentAndLaterAnswersStandAlone)
{
    discovery.browse("_nothing._tcp", &recorder);
    void* ref = discovery.last();
    event(ref, AVAHI_BROWSER_CACHE_EXHAUSTED);
    event(ref, AVAHI_BROWSER_ALL_FOR_NOW);
    // With no answer there is no burst to close, so even noMoreComing stays out and the request
    // goes on running.
    EXPECT_TRUE(recorder.events().empty());

    // Once "all for now" has been said, an answer is its own burst.
    discovery.browseEvent(ref, AVAHI_BROWSER_NEW, AVAHI_IF_UNSPEC, "Late", "_nothing._tcp", "local", AVAHI_OK);
    // No second "all for now" follows a late answer, so waiting for one would hold the answer back
    // for good. It is delivered at once and closed with noMoreComing.
    EXPECT_EQ(names(recorder.events()), (std::vector<std::string>{"found:Late", "noMoreComing"}));
    // Avahi writes "no particular interface" as -1, while the item uses 0 for it.
    EXPECT_EQ(recorder.events()[0].item->interfaceIndex, 0);
}

TEST_F(BonjourDiscoveryAvahiTest, RemovalsReportNothingButCanEndTheRequest)
{
    // A removal standing alone ends the request without an item.
    discovery.browse("_airplay._tcp", &recorder);
    void* ref = discovery.last();
    // Puts the browse past its first burst without a callback, so the removal that follows is a
    // burst of its own.
    event(ref, AVAHI_BROWSER_ALL_FOR_NOW);
    event(ref, AVAHI_BROWSER_REMOVE, "Living Room");
    EXPECT_EQ(names(recorder.events()), (std::vector<std::string>{"noMoreComing"}));

    // An instance that leaves before it was reported is never reported.
    DiscoveryRecorder second;
    discovery.browse("_airplay._tcp", &second);
    ref = discovery.last();
    newInstance(ref, "Living Room");
    newInstance(ref, "Bedroom");
    // Bedroom can still be taken back because an answer is not handed on the moment it arrives.
    // Were it reported immediately, the delegate would keep an instance that has already left.
    event(ref, AVAHI_BROWSER_REMOVE, "Bedroom");
    event(ref, AVAHI_BROWSER_ALL_FOR_NOW);
    EXPECT_EQ(names(second.events()), (std::vector<std::string>{"found:Living Room", "noMoreComing"}));
}

TEST_F(BonjourDiscoveryAvahiTest, CancelInsideTheLastFoundStillDeliversNoMoreComing)
{
    BonjourDiscovery::Handle handle = discovery.browse("_airplay._tcp", &recorder);
    int found = 0;
    // The second found is the last of its burst, and the burst's end is already settled when it is
    // delivered. Cancelling here therefore does not suppress noMoreComing, while Kitchen, arriving
    // later, is no longer handled.
    recorder.hook = [&](BonjourDiscovery& d, const Event& e) {
        if (e.kind == "found" && ++found == 2)
            d.cancel(e.handle);
    };
    void* ref = discovery.last();
    newInstance(ref, "Living Room");
    newInstance(ref, "Bedroom");
    event(ref, AVAHI_BROWSER_ALL_FOR_NOW);
    newInstance(ref, "Kitchen");
    EXPECT_EQ(names(recorder.events()),
              (std::vector<std::string>{"found:Living Room", "found:Bedroom", "noMoreComing"}));
    discovery.cancel(handle); // already finished: nothing happens
}

TEST_F(BonjourDiscoveryAvahiTest, CancelInsideAnEarlierFoundStopsAtOnce)
{
    discovery.browse("_airplay._tcp", &recorder);
    // Cancels at the first of several answers. Nothing more is delivered, not even noMoreComing,
    // so a delegate that cancels early must not wait for it. The hook runs inside the callback, so
    // cancel has to work while the discovery is in the middle of delivering.
    recorder.hook = [&](BonjourDiscovery& d, const Event& e) {
        if (e.kind == "found")
            d.cancel(e.handle);
    };
    void* ref = discovery.last();
    newInstance(ref, "Living Room");
    newInstance(ref, "Bedroom");
    newInstance(ref, "Kitchen");
    event(ref, AVAHI_BROWSER_ALL_FOR_NOW);
    EXPECT_EQ(names(recorder.events()), (std::vector<std::string>{"found:Living Room"}));
}

TEST_F(BonjourDiscoveryAvahiTest, CancelOfUnknownFinishedOrInvalidHandlesDoesNothing)
{
    const BonjourDiscovery::Handle running = discovery.browse("_airplay._tcp", &recorder);
    discovery.cancel(BonjourDiscovery::INVALID_HANDLE);
    // A handle that was not given out. The burst below still arrives in full, which shows that
    // neither call touched the running request.
    discovery.cancel(running + 1000);
    newInstance(discovery.last(), "Living Room");
    event(discovery.last(), AVAHI_BROWSER_ALL_FOR_NOW);
    EXPECT_EQ(names(recorder.events()), (std::vector<std::string>{"found:Living Room", "noMoreComing"}));
}

TEST_F(BonjourDiscoveryAvahiTest, RefusedRequestsFailBeforeTheyReturn)
{
    PelloroTest::LogCapture log;
    // Start methods return codes already in DNS-SD form, so this number appears unchanged in the
    // messages. The event methods take Avahi's own codes and convert them.
    discovery.refuseWith = -65540;
    BonjourBrowseItem::Ptr item(new BonjourBrowseItem("Living Room", "_airplay._tcp.", "local.", 0));

    // A null item has its own text in resolve, so it is caught before the back end is asked.
    // getAddress reports a null item with the same text as a refusal.
    struct
    {
        std::function<BonjourDiscovery::Handle()> call;
        std::string kind, message;
    } cases[] = {
        {[&] { return discovery.browse("bad type", &recorder); }, "browseError",
         "Bonjour browse failed with error -65540"},
        {[&] { return discovery.resolve(item, &recorder); }, "resolveError",
         "Bonjour resolve failed with error -65540"},
        {[&] { return discovery.getAddress(item, &recorder); }, "addressError",
         "Bonjour getAddressInfo failed with error -65540"},
        {[&] { return discovery.resolve(BonjourBrowseItem::Ptr(), &recorder); }, "resolveError",
         "Invalid resolve item"},
        {[&] { return discovery.getAddress(BonjourBrowseItem::Ptr(), &recorder); }, "addressError",
         "Bonjour getAddressInfo failed with error -65540"},
    };
    for (const auto& c : cases)
    {
        // The recorder is shared by all five cases, so each is measured by what it adds: exactly
        // one event.
        const size_t before = recorder.events().size();
        EXPECT_EQ(c.call(), BonjourDiscovery::INVALID_HANDLE);
        // Already called back, on this thread.
        const std::vector<Event> events = recorder.events();
        ASSERT_EQ(events.size(), before + 1) << c.message;
        EXPECT_EQ(events.back().kind, c.kind);
        // The callback runs before the call has returned, so the delegate cannot know a handle yet
        // and receives the invalid one. It has to recognise the request by the item or the kind of
        // error.
        EXPECT_EQ(events.back().handle, BonjourDiscovery::INVALID_HANDLE);
        EXPECT_EQ(events.back().message, c.message);
        EXPECT_EQ(events.back().thread, std::this_thread::get_id());
    }
    // The second case was the resolve with an item, and its error hands that same object back to
    // the delegate.
    EXPECT_EQ(recorder.events()[1].item.get(), item.get());

    std::vector<std::string> errors;
    // Counts errors alone, since the channel may carry messages of other priorities. Five failures
    // must give five entries, so none is logged twice.
    for (const auto& captured : log.messages("bonjour"))
        if (captured.message.priority() == Vantrell::Halvern::Logging::Message::PRIORITY_ERROR)
            errors.push_back(captured.message.text().str());
    EXPECT_EQ(errors.size(), 5u);
    EXPECT_EQ(errors.at(0), "Bonjour browse failed with error -65540");
}

TEST_F(BonjourDiscoveryAvahiTest, BrowseFailureIsReportedAndEndsTheRequest)
{
    const BonjourDiscovery::Handle handle = discovery.browse("_airplay._tcp", &recorder);
    void* ref = discovery.last();
    // A failure event brings no name, type or domain, so the null pointers must not be read. The
    // Avahi code for a lost connection turns into -65563 in the message.
    discovery.browseEvent(ref, AVAHI_BROWSER_FAILURE, AVAHI_IF_UNSPEC, nullptr, nullptr, nullptr,
                          AVAHI_ERR_DISCONNECTED);
    // The failure has ended the request, so this answer finds no one to report to and the event
    // count stays at one.
    newInstance(ref, "Living Room");
    const std::vector<Event> events = recorder.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "browseError");
    EXPECT_EQ(events[0].handle, handle);
    EXPECT_EQ(events[0].message, "Bonjour browse failed with error -65563");
}

TEST_F(BonjourDiscoveryAvahiTest, ResolveFillsThePassedItem)
{
    BonjourBrowseItem::Ptr item(new BonjourBrowseItem("Living Room", "_airplay._tcp.", "local.", 4));
    // Present before the resolve, to show that the TXT data of the answer is added to the entries
    // and does not replace them.
    item->txtRecord["old"] = "kept";
    const BonjourDiscovery::Handle handle = discovery.resolve(item, &recorder);
    // Refers into the vector of started requests, so it is good only until another request starts;
    // this test starts no further one.
    const FakeDiscovery::Started& started = discovery.started.back();
    EXPECT_EQ(started.interface, 4);
    EXPECT_EQ(started.name, "Living Room");
    EXPECT_EQ(started.type, "_airplay._tcp");
    EXPECT_EQ(started.domain, "local");

    AvahiStringList* txt = avahi_string_list_new("deviceid=AB", "model", nullptr);
    void* ref = discovery.last();
    discovery.resolveEvent(ref, AVAHI_RESOLVER_FOUND, "pelloro-peer.local", 7000, txt, AVAHI_OK);
    // A resolve ends with its first answer.
    discovery.resolveEvent(ref, AVAHI_RESOLVER_FOUND, "other.local", 1, txt, AVAHI_OK);
    // Freed before the item is examined, so the entries read below have to be copies and not
    // pointers into Avahi's list.
    avahi_string_list_free(txt);

    const std::vector<Event> events = recorder.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "resolved");
    EXPECT_EQ(events[0].handle, handle);
    // The item is filled in place: the delegate receives the very object that was passed to
    // resolve, and whoever holds it sees the new host and port.
    EXPECT_EQ(events[0].item.get(), item.get());
    EXPECT_EQ(item->hostTarget.str(), "pelloro-peer.local.");
    EXPECT_EQ(item->servicePort, 7000);
    std::map<std::string, std::string> entries;
    for (const auto& e : item->txtRecord)
        entries[e.first.str()] = e.second.str();
    EXPECT_EQ(entries, (std::map<std::string, std::string>{{"deviceid", "AB"}, {"model", ""}, {"old", "kept"}}));
}

TEST_F(BonjourDiscoveryAvahiTest, ResolveAsksEverywhereForSpecialInterfaces)
{
    // Neither zero nor a negative index names a real interface, so Avahi is asked on all of them.
    // A positive index, such as the 4 in the test above, is passed through.
    for (int index : {0, -1, -2, -3})
    {
        BonjourBrowseItem::Ptr item(new BonjourBrowseItem("Living Room", "_airplay._tcp.", "local.", index));
        discovery.resolve(item, &recorder);
        EXPECT_EQ(discovery.started.back().interface, AVAHI_IF_UNSPEC) << index;
    }
}

TEST_F(BonjourDiscoveryAvahiTest, ResolveFailureReportsTheItem)
{
    BonjourBrowseItem::Ptr item(new BonjourBrowseItem("Living Room", "_airplay._tcp.", "local.", 4));
    discovery.resolve(item, &recorder);
    // A failed resolve brings neither host nor TXT data. Its timeout is reported as -65568, unlike
    // that of an address look-up, which ends in silence.
    discovery.resolveEvent(discovery.last(), AVAHI_RESOLVER_FAILURE, nullptr, 0, nullptr, AVAHI_ERR_TIMEOUT);
    const std::vector<Event> events = recorder.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "resolveError");
    EXPECT_EQ(events[0].item.get(), item.get());
    EXPECT_EQ(events[0].message, "Bonjour resolve failed with error -65568");
    EXPECT_EQ(item->servicePort, -1);
}

TEST_F(BonjourDiscoveryAvahiTest, AddressAnswersFillTheItemOrEndSilently)
{
    BonjourBrowseItem::Ptr item(new BonjourBrowseItem("Living Room", "_airplay._tcp.", "local.", 4));
    item->hostTarget = "pelloro-peer.local.";
    AvahiAddress address;
    address.proto = AVAHI_PROTO_INET;
    // inet_pton writes network byte order, which is what an AvahiAddress holds.
    inet_pton(AF_INET, "10.77.0.2", &address.data.ipv4.address);

    const BonjourDiscovery::Handle handle = discovery.getAddress(item, &recorder);
    // The look-up goes by the item's host target, again without its dot, so an item has to be
    // resolved, or given a host by hand as here, before its address can be asked for.
    EXPECT_EQ(discovery.started.back().host, "pelloro-peer.local");
    discovery.addressEvent(discovery.last(), AVAHI_RESOLVER_FOUND, "pelloro-peer.local", &address, AVAHI_OK);
    ASSERT_EQ(recorder.kinds(), std::vector<std::string>{"address"});
    EXPECT_EQ(recorder.events()[0].handle, handle);
    EXPECT_EQ(recorder.events()[0].item.get(), item.get());
    EXPECT_EQ(item->ipAddress.toString(), "10.77.0.2");
    // The event carries no time to live, so this is a fixed value that the discovery fills in
    // itself.
    EXPECT_EQ(item->addressTtl, 120u);

    // No address in time, or none at all: the request ends without a callback.
    for (int error : {AVAHI_ERR_TIMEOUT, AVAHI_ERR_NOT_FOUND})
    {
        DiscoveryRecorder silent;
        discovery.getAddress(item, &silent);
        void* ref = discovery.last();
        discovery.addressEvent(ref, AVAHI_RESOLVER_FAILURE, "pelloro-peer.local", nullptr, error);
        // A usable address after the failure still brings no callback, which shows that the
        // request has ended and is not just quiet.
        discovery.addressEvent(ref, AVAHI_RESOLVER_FOUND, "pelloro-peer.local", &address, AVAHI_OK);
        EXPECT_TRUE(silent.events().empty()) << error;
    }

    DiscoveryRecorder failing;
    discovery.getAddress(item, &failing);
    // Other errors than these two are reported. This one becomes -65537, and the item comes back
    // with it.
    discovery.addressEvent(discovery.last(), AVAHI_RESOLVER_FAILURE, "pelloro-peer.local", nullptr, AVAHI_ERR_FAILURE);
    ASSERT_EQ(failing.kinds(), std::vector<std::string>{"addressError"});
    EXPECT_EQ(failing.events()[0].message, "Bonjour getAddressInfo failed with error -65537");
    EXPECT_EQ(failing.events()[0].item.get(), item.get());
}

TEST_F(BonjourDiscoveryAvahiTest, FailingAnOwnerEndsOnlyItsRequests)
{
    BonjourBrowseItem::Ptr item(new BonjourBrowseItem("Living Room", "_airplay._tcp.", "local.", 4));
    item->hostTarget = "pelloro-peer.local.";
    // One recorder per request, so each message can be traced to the request it belongs to.
    DiscoveryRecorder browse, resolve, address, survivor;
    const BonjourDiscovery::Handle browseHandle = discovery.browse("_airplay._tcp", &browse);
    discovery.resolve(item, &resolve);
    discovery.getAddress(item, &address);
    // The three requests above keep the owner they were started with. Changing the field affects
    // the next browse alone, which makes that one the survivor.
    void* owner = discovery.owner;
    discovery.owner = discovery.otherOwner();
    discovery.browse("_airplay._tcp", &survivor);
    void* survivorRef = discovery.last();

    // The code is passed in DNS-SD form and goes into all three messages as it is. Each request
    // reports through its own kind of error, with its own handle or item.
    discovery.failRequests(owner, -65563);
    EXPECT_EQ(browse.events().at(0).message, "Bonjour browse failed with error -65563");
    EXPECT_EQ(browse.events().at(0).handle, browseHandle);
    EXPECT_EQ(resolve.events().at(0).message, "Bonjour resolve failed with error -65563");
    EXPECT_EQ(resolve.events().at(0).item.get(), item.get());
    EXPECT_EQ(address.events().at(0).message, "Bonjour getAddressInfo failed with error -65563");
    EXPECT_TRUE(survivor.events().empty());

    // Silence alone would not prove that the survivor is still running, so it has to complete a
    // normal burst as well.
    newInstance(survivorRef, "Living Room");
    event(survivorRef, AVAHI_BROWSER_ALL_FOR_NOW);
    EXPECT_EQ(survivor.kinds(), (std::vector<std::string>{"found", "noMoreComing"}));
}

TEST_F(BonjourDiscoveryAvahiTest, DelegatesMayStartRequestsAndThrowInsideCallbacks)
{
    PelloroTest::LogCapture log;
    DiscoveryRecorder resolver;
    BonjourDiscovery::Handle nested = BonjourDiscovery::INVALID_HANDLE;
    recorder.hook = [&](BonjourDiscovery& d, const Event& e) {
        if (e.kind == "found")
        {
            // Starts a request from inside a callback, then throws. The discovery has to cope with
            // its list of requests growing while it delivers, and the resolve must stand although
            // the delegate failed afterwards.
            nested = d.resolve(e.item, &resolver);
            throw Poco::IllegalStateException("delegate trouble");
        }
    };
    const BonjourDiscovery::Handle handle = discovery.browse("_airplay._tcp", &recorder);
    void* ref = discovery.last();
    // Sent first so that the next answer is delivered at once, inside newInstance; the exception
    // is therefore thrown within the call that is checked for it.
    event(ref, AVAHI_BROWSER_ALL_FOR_NOW);
    // Avahi calls back from C code, which an exception must not pass through, so it has to stop
    // inside the event method.
    EXPECT_NO_THROW(newInstance(ref, "Living Room"));
    // Handles grow with each request, so the nested one is larger than that of the browse it was
    // started from.
    EXPECT_GT(nested, handle);
    EXPECT_NE(nested, BonjourDiscovery::INVALID_HANDLE);
    EXPECT_EQ(discovery.started.back().kind, "resolve");

    // The swallowed exception must leave a trace: its text has to turn up somewhere in the log,
    // whatever the words around it.
    bool logged = false;
    for (const std::string& text : log.texts("bonjour"))
        logged = logged || text.find("delegate trouble") != std::string::npos;
    EXPECT_TRUE(logged);
}

} // namespace
