// An indexer keeps the media-information store in step with the files of the shares that name
// it in their indexer ids. Shared through AutoPtr; index runs on the caller's thread.
#pragma once

#include "Server/Core/Share.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"
#include "Server/MediaLibrary/MutableIndexingState.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

class Indexer : public Foundation::RefCountedObject
{
public:
    typedef Foundation::AutoPtr<Indexer> Ptr;

    // As listed in Share::indexerIds.
    virtual Foundation::String indexerId() const = 0;
    virtual Foundation::String displayName() const = 0;
    virtual void index(MutableIndexingState& state, Share::List shares) = 0;

protected:
    ~Indexer() override;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
