// What a dispatcher may ask of a callback besides calling it: who its target is, and taking
// and giving back a reference on that target around a call. Implemented by Callback and by
// every handler; never owned or destroyed through this interface.
#pragma once

#include <typeinfo>

namespace Vantrell {
namespace Foundation {
namespace Private {

class CallbackInfo
{
public:
    virtual bool isClassMemberCallback() const = 0;
    virtual const std::type_info& getClassType() const = 0;
    virtual void* getInstancePointer() const = 0;
    virtual bool retainInstance() = 0;
    virtual void releaseInstance() = 0;

protected:
    ~CallbackInfo() = default;
};

} // namespace Private
} // namespace Foundation
} // namespace Vantrell
