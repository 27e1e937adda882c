// A source of media items browsed by item identifier, and the process-wide registry of such
// sources. Loaders are registered by the host that creates them, asked in registration order
// and held by AutoPtr. The registry and every loader operation may be used from any thread at
// once; a loader answers on the caller's thread and guards its own state.
#pragma once

#include "Server/Core/Item.h"
#include "Server/Core/ItemId.h"
#include "Server/Core/Logging.h"
#include "Server/Core/PropertyContainer.h"
#include "Server/Core/Value.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {

class ItemLoader : public Foundation::RefCountedObject
{
    TAVR_DECLARE_LOGGING("core.itemLoader")

public:
    typedef Foundation::AutoPtr<ItemLoader> Ptr;

    class JsonHandler;    // the loaders' JSON methods (ItemLoaderJsonHandler.h)
    class QuennetHandler; // item loading over Quennet (ItemLoaderQuennetHandler.h)

    // Keys of LoadSettings::properties and, where noted, of the result properties.
    static const Foundation::String& PROP_ERROR_MESSAGE;                // result: the load failed, with this text
    static const Foundation::String& PROP_CHILDREN_TAG;                 // setting and result: tag of the children
    static const Foundation::String& PROP_CHILDREN_NOT_MODIFIED;        // result: children unchanged, not sent
    static const Foundation::String& PROP_ITEM_DETAILS_LOAD_POLICY;     // setting: detail of the item itself
    static const Foundation::String& PROP_LOAD_CHILDREN;                // setting: load the children too
    static const Foundation::String& PROP_CHILDREN_DETAILS_LOAD_POLICY; // setting: detail of each child
    static const Foundation::String& PROP_MAX_IMAGE_WIDTH;              // setting: widest image put into items
    static const Foundation::String& PROP_IMAGE_COMPRESSION_QUALITY;    // setting: quality of those images

    // How much media information a load puts into file items ("ItemDetailsLoadPolicy",
    // "ChildrenDetailsLoadPolicy").
    enum DetailsLoadPolicy
    {
        LOAD_CACHED_DETAILS = 0, // only what the media-information store already holds
        LOAD_ALL_DETAILS = 1,    // analyse files the store does not know
        LOAD_NO_DETAILS = 2      // none
    };

    // What one load is asked to do, on whose behalf. A value, copied freely.
    struct LoadSettings
    {
        Model::PropertyContainer::PropertyMap properties; // the keys above and the client's own settings
        Foundation::String userId;                        // the authenticated user the load runs for
        double clientVersion = 0;
        bool accessGranted = false; // the caller has already granted access to the requested item

        // True only when key holds the bool true: a number 1 or a text "true" is not a flag.
        bool hasFlag(const Foundation::String& key) const;
    };

    // Where a loader delivers what it loads. Owned by the consumer, never through this base.
    class LoadResult
    {
    public:
        // False once the consumer no longer wants results: the loader should stop soon.
        virtual bool active() const = 0;
        // True once the consumer wants what is there quickly: the loader should load less detail.
        virtual bool hurryUp() const = 0;
        virtual void setResultItem(const Model::Item::Ptr& item) = 0;
        virtual void setExpectedChildrenCount(int count) = 0;
        // One child, in the order the client should show them.
        virtual void addChildItem(const Model::Item::Ptr& item) = 0;
        virtual void setProperty(const Foundation::String& key, const Model::Value& value) = 0;

    protected:
        LoadResult() {}
        ~LoadResult() {}
        LoadResult(const LoadResult&) = default;
        LoadResult& operator=(const LoadResult&) = default;
    };

    // Told when something loaded for it has changed. Belongs to the loader it was given to
    // until deleteModificationWatcher, which deletes it.
    class ModificationWatcher
    {
    public:
        virtual void invalidateResult() = 0;
        virtual ~ModificationWatcher() {}
    };

    // Appends loader to the registry (once; a second registration is ignored).
    static void registerLoader(const Ptr& loader);
    static void unregisterLoader(const Ptr& loader);

    // The registered loaders, in registration order.
    static Foundation::List<Ptr> loaders();

    // The first registered loader that can handle itemId, or none.
    static Ptr loaderForId(const Model::ItemId& itemId);

    // The file path of the item from its loader; empty when no loader handles it.
    static Foundation::String pathForId(const Model::ItemId& itemId);

    virtual bool canHandle(const Model::ItemId& itemId) const = 0;

    // Loads the item (the loader's top level for the empty identifier) and delivers everything
    // through result before returning; failures go to the result property PROP_ERROR_MESSAGE.
    // A watcher, when given, stays with the loader until deleteModificationWatcher.
    virtual void load(const Model::ItemId& itemId, const LoadSettings& settings, LoadResult& result,
                      ModificationWatcher* watcher) = 0;

    // Stops every watch of watcher, then deletes it.
    virtual void deleteModificationWatcher(ModificationWatcher* watcher) = 0;

    // Whether the user may read the item. Loaders without per-user items let every user who
    // passed the server's credential check read it.
    virtual bool checkAccess(const Model::ItemId& itemId, const Foundation::String& userId) const;

    // The file path of an item this loader handles; empty when it has none.
    virtual Foundation::String itemPath(const Model::ItemId& itemId) const = 0;

    // Asks a load of itemId running on another thread to stop early. The caller may hold the
    // lock of that load's result, so this never calls the result.
    virtual void cancelLoad(const Model::ItemId& itemId) = 0;

protected:
    ~ItemLoader() override {}
};

} // namespace Halvern
} // namespace Vantrell
