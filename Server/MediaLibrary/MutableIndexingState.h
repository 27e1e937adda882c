// The progress of an indexing run: the path of the file being analysed. Written by the
// indexer's thread, read by whoever shows the progress; shared through AutoPtr.
#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

class MutableIndexingState : public Foundation::RefCountedObject
{
public:
    typedef Foundation::AutoPtr<MutableIndexingState> Ptr;

    MutableIndexingState();

    // Empty between files. Throws SystemException "cannot lock mutex" when the lock fails.
    void setCurrentPath(const Foundation::String& path);
    Foundation::String currentPath() const;

protected:
    ~MutableIndexingState() override;

private:
    mutable Poco::Mutex _mutex; // guards _currentPath
    Foundation::String _currentPath;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
