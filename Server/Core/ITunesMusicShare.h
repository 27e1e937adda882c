// The user's iTunes music folder offered as a share for the music indexer: not browsable,
// open to every user, its folder looked up afresh from the iTunes library at every bookmark().
// Added to the share list by whoever runs the music indexer. Any thread may ask it.
#pragma once

#include "Server/Core/Share.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

class ITunesMusicShare : public Share
{
public:
    typedef Foundation::AutoPtr<ITunesMusicShare> Ptr;

    // "iTunesLibrary"
    Foundation::String shareId() const override;
    // The music indexer's id alone.
    Foundation::Set<Foundation::String> indexerIds() const override;
    bool browsable() const override;
    // "iTunes Library"
    Foundation::String name() const override;
    // The music folder after the library has been checked for changes; passes on the
    // library's errors (a library file that is gone, a library that does not parse).
    Foundation::Bookmark bookmark() const override;
    bool checkAccess(const Foundation::String& userId) const override;

protected:
    ~ITunesMusicShare() override {}
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
