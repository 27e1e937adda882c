/*
 * Answers a share's questions from values fixed at construction. The bookmark is made once from
 * the folder path, and callers get copies of the stored values, so no lock is needed.
 */
#include "Server/Core/FolderShare.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

FolderShare::FolderShare(const Foundation::String& shareId, const Foundation::String& name,
                         const Foundation::String& folder, bool browsable,
                         const Foundation::Set<Foundation::String>& allowedUserIds)
    : _shareId(shareId)
    , _name(name)
    , _bookmark(Foundation::Bookmark::withPath(folder, folder))
    , _browsable(browsable)
    , _allowedUserIds(allowedUserIds)
{
}

Foundation::String FolderShare::shareId() const
{
    return _shareId;
}

Foundation::Set<Foundation::String> FolderShare::indexerIds() const
{
    return Foundation::Set<Foundation::String>();
}

bool FolderShare::browsable() const
{
    return _browsable;
}

Foundation::String FolderShare::name() const
{
    return _name;
}

Foundation::Bookmark FolderShare::bookmark() const
{
    return _bookmark;
}

// An empty list means no restriction, not that nobody may enter; otherwise the user id must be
// listed exactly.
bool FolderShare::checkAccess(const Foundation::String& userId) const
{
    return _allowedUserIds.empty() || _allowedUserIds->count(userId) > 0;
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
