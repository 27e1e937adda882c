// A folder the engine offers to clients: its id, display name, the bookmark that finds it,
// whether clients may browse it, the indexers meant to index it and who may see it. Shared
// through AutoPtr; implementations answer from any thread.
#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Bookmark.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

class Share : public Foundation::RefCountedObject
{
public:
    typedef Foundation::AutoPtr<Share> Ptr;
    typedef Foundation::List<Ptr> List;

    // The "Share" property of the identifiers of the share's items.
    virtual Foundation::String shareId() const = 0;
    virtual Foundation::Set<Foundation::String> indexerIds() const = 0;
    // Whether the share is listed at the top level of the file-system loader.
    virtual bool browsable() const = 0;
    // Shares whose names are equal once lower-cased and trimmed list as one.
    virtual Foundation::String name() const = 0;
    virtual Foundation::Bookmark bookmark() const = 0;
    virtual bool checkAccess(const Foundation::String& userId) const = 0;

protected:
    ~Share() override {}
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
