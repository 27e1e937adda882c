// A plain folder offered as a share, with a fixed id, name and folder path and an optional
// list of the users who may see it. Immutable after construction, so any thread may ask it.
#pragma once

#include "Server/Core/Share.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

class FolderShare : public Share
{
public:
    typedef Foundation::AutoPtr<FolderShare> Ptr;

    // allowedUserIds empty: every user may see the share.
    FolderShare(const Foundation::String& shareId, const Foundation::String& name, const Foundation::String& folder,
                bool browsable = true,
                const Foundation::Set<Foundation::String>& allowedUserIds = Foundation::Set<Foundation::String>());

    Foundation::String shareId() const override;
    // None: a plain folder is not meant for an indexer.
    Foundation::Set<Foundation::String> indexerIds() const override;
    bool browsable() const override;
    Foundation::String name() const override;
    Foundation::Bookmark bookmark() const override;
    bool checkAccess(const Foundation::String& userId) const override;

protected:
    ~FolderShare() override {}

private:
    const Foundation::String _shareId;
    const Foundation::String _name;
    const Foundation::Bookmark _bookmark;
    const bool _browsable;
    const Foundation::Set<Foundation::String> _allowedUserIds;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
