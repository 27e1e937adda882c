// A reference that does not keep its target alive: get() yields a strong AutoPtr while the
// target is live and an empty one from the instant its last reference is released. Back
// references and observers hold these. One WeakPtr variable is not synchronised against
// concurrent assignment; get() and the target's death may race freely.
#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/ObjectWithDeleteEvent.h"
#include "Server/Foundation/SpinLock.h"
#include "Server/Foundation/TypeList.h"

#include <Poco/Mutex.h>

#include <cstdint>

namespace Vantrell {
namespace Foundation {

template <class T>
class WeakPtr
{
public:
    // The record behind one WeakPtr: the observed target and its delete-event registration.
    class WeakPtrImpl : public RefCountedObject
    {
    public:
        typedef ObjectWithDeleteEvent::DeleteEvent DeleteEvent;

        static constexpr uint64_t NOT_REGISTERED = ~uint64_t(0);

        // What the target's delete event calls. It outlives its record when a firing still
        // holds the registration; the record's destructor cuts it loose first.
        class Cleaner : public RefCountedObject
        {
        public:
            explicit Cleaner(WeakPtrImpl* owner)
                : _owner(owner)
            {
            }

            // Registered with its own delete event bound as the second argument, so that a late
            // call from an event the record no longer observes can be told apart.
            void clean(void* dying, DeleteEvent* event)
            {
                SpinLock::ScopedLock lock(_lock);
                if (_owner)
                    _owner->deleteCallback(dying, event);
            }

            void detach()
            {
                SpinLock::ScopedLock lock(_lock);
                _owner = nullptr;
            }

        private:
            WeakPtrImpl* _owner; // guarded by _lock; null once the record is gone
            SpinLock _lock;
        };

        WeakPtrImpl()
            : _target(nullptr)
            , _registrationId(NOT_REGISTERED)
            , _targetEvent(nullptr)
            , _counted(nullptr)
            , _cleaner(new Cleaner(this))
        {
        }

        WeakPtrImpl(const WeakPtrImpl&) = delete;
        WeakPtrImpl& operator=(const WeakPtrImpl&) = delete;

        ~WeakPtrImpl() override
        {
            assign(static_cast<T*>(nullptr));
            _cleaner->detach();
        }

        // Observes object (null or dying: observes nothing). Always registers anew, also for
        // the object already observed.
        void assign(T* object)
        {
            // Held until the record's mutex is released: this may be the target's last
            // reference, and its delete event then calls back into this record.
            AutoPtr<T> hold;
            {
                Poco::FastMutex::ScopedLock lock(_mutex);
                if (object && object->retain())
                    hold = object;
                else
                    object = nullptr;

                // Through the event found at registration: the old target may be dying on
                // another thread, and its virtual table is not to be read then.
                if (_registrationId != NOT_REGISTERED && _target)
                    _targetEvent->unregisterCallback(_registrationId);
                _target = object;
                if (!object)
                {
                    _registrationId = NOT_REGISTERED;
                    _targetEvent = nullptr;
                    _counted = nullptr;
                }
                else
                {
                    _counted = object;
                    _targetEvent = &object->deleteEvent();
                    // The handler keeps the cleaner alive for as long as the registration lasts.
                    Callback<void, TypeList<void*, TypeList<DeleteEvent*, NullType>>> clean(
                        _cleaner.get(), &Cleaner::clean, ReferenceOwnershipPolicy<Cleaner>());
                    _registrationId = _targetEvent->registerCallback(clean.template bind<1>(_targetEvent));
                }
            }
        }

        void assign(const WeakPtrImpl& other)
        {
            AutoPtr<T> object = other.get();
            assign(object.get());
        }

        // A new strong reference, or empty when there is no target or it is dying.
        AutoPtr<T> get() const
        {
            Poco::FastMutex::ScopedLock lock(_mutex);
            // The target may be dying on another thread: no virtual dispatch (see assign).
            if (_target && _counted->RefCountedObject::retain())
                return AutoPtr<T>(_target);
            return AutoPtr<T>();
        }

        // The delete event of a target fired. The registration stays with the dying event.
        void deleteCallback(void*, DeleteEvent* event)
        {
            Poco::FastMutex::ScopedLock lock(_mutex);
            // A call from a target given up meanwhile (already under way when this record moved
            // on) must not clear the new target.
            if (event != _targetEvent)
                return;
            _target = nullptr;
            _registrationId = NOT_REGISTERED;
            _targetEvent = nullptr;
            _counted = nullptr;
        }

        uint64_t registrationId() const
        {
            Poco::FastMutex::ScopedLock lock(_mutex);
            return _registrationId;
        }

    private:
        T* _target;                 // guarded by _mutex; never a strong reference
        mutable Poco::FastMutex _mutex;
        uint64_t _registrationId;   // guarded by _mutex
        DeleteEvent* _targetEvent;  // guarded by _mutex; the delete event of _target
        const RefCountedObject* _counted; // guarded by _mutex; the count of _target
        AutoPtr<Cleaner> _cleaner;
    };

    WeakPtr()
        : _impl(new WeakPtrImpl)
    {
    }

    WeakPtr(T* object)
        : _impl(new WeakPtrImpl)
    {
        _impl->assign(object);
    }

    WeakPtr(const AutoPtr<T>& object)
        : WeakPtr(const_cast<T*>(object.get()))
    {
    }

    // Registers on its own; never shares the other's registration.
    WeakPtr(const WeakPtr& other)
        : _impl(new WeakPtrImpl)
    {
        _impl->assign(*other._impl);
    }

    WeakPtr& operator=(T* object)
    {
        _impl->assign(object);
        return *this;
    }

    WeakPtr& operator=(const AutoPtr<T>& object)
    {
        _impl->assign(const_cast<T*>(object.get()));
        return *this;
    }

    WeakPtr& operator=(const WeakPtr& other)
    {
        if (&other != this)
            _impl->assign(*other._impl);
        return *this;
    }

    AutoPtr<T> get() const
    {
        return _impl->get();
    }

    // The id of this pointer's registration on its target's delete event, or all ones.
    uint64_t registrationId() const
    {
        return _impl->registrationId();
    }

private:
    AutoPtr<WeakPtrImpl> _impl;
};

} // namespace Foundation
} // namespace Vantrell
