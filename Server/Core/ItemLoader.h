// The registry of item loaders: each loader knows one kind of item identifier and where the
// file of such an item lies. Loaders are registered at start-up and asked in registration
// order. The registry may be used from any thread; loaders answer on the caller's thread.
#pragma once

#include "Server/Core/ItemId.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {

class ItemLoader : public Foundation::RefCountedObject
{
public:
    // Appends loader to the registry (once; a second registration is ignored).
    static void registerLoader(const Foundation::AutoPtr<ItemLoader>& loader);
    static void unregisterLoader(const Foundation::AutoPtr<ItemLoader>& loader);

    // The first registered loader that can handle itemId, or none.
    static Foundation::AutoPtr<ItemLoader> loaderForId(const Model::ItemId& itemId);

    // The file path of the item from its loader; empty when no loader handles it.
    static Foundation::String pathForId(const Model::ItemId& itemId);

    virtual bool canHandle(const Model::ItemId& itemId) const = 0;

    // The file path of an item this loader handles.
    virtual Foundation::String itemPath(const Model::ItemId& itemId) const = 0;

    // Whether userName may read the item. Loaders without per-user items let every user who
    // passed the server's credential check read it.
    virtual bool checkAccess(const Model::ItemId& itemId, const Foundation::String& userName) const;

protected:
    ~ItemLoader() override {}
};

} // namespace Halvern
} // namespace Vantrell
