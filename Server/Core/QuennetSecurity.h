// What a Quennet server's authentication learnt of a session, kept as that session's metadata
// under the empty key. Immutable once built; any thread may read it.
#pragma once

#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Network {
namespace QuennetSecurity {

class AuthenticationInfo : public Foundation::RefCountedObject
{
public:
    explicit AuthenticationInfo(const Foundation::String& userId) : userId(userId) {}

    const Foundation::String userId; // the authenticated user; empty when none
};

} // namespace QuennetSecurity
} // namespace Network
} // namespace Halvern
} // namespace Vantrell
