// The resume-position store: one SQLite table, item identifier to seconds, in
// "Data/LastPositionManager.db" of the Application Support folder, behind an in-memory cache
// that also remembers items without a stored position. Made by LastPositionManager::instance;
// any thread, one operation at a time.
#pragma once

#include "Common/LastPositionManager.h"
#include "Server/Core/DatabaseAccess.h"
#include "Server/Core/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Map.h"

#include <Poco/Mutex.h>

namespace Vantrell {
namespace Pelloro {

class LastPositionManagerImpl : public Halvern::Data::DatabaseAccess, public LastPositionManager
{
    TAVR_DECLARE_LOGGING("pelloro.lastPosition")

public:
    typedef Foundation::AutoPtr<LastPositionManagerImpl> Ptr;

    // Creates the folder of the file when it is missing; opens nothing yet.
    LastPositionManagerImpl();
    // For tests: another file.
    explicit LastPositionManagerImpl(const Foundation::String& filePath);

    // Failures of the database are logged, never thrown: a read then answers 0, a write
    // stays in the cache only.
    double lastPositionForItem(const Foundation::String& itemIdentifier) override;
    void setLastPositionForItem(const Foundation::String& itemIdentifier, double position) override;
    void removeLastPositionForItem(const Foundation::String& itemIdentifier) override;

protected:
    ~LastPositionManagerImpl() override = default;

    void initSchema() override;

private:
    void logAndHandle(const SQLite::Exception& exception);

    Foundation::Map<Foundation::String, double> _cache; // read or written this run, 0 for items without a row
    Poco::FastMutex _lock;                              // serialises the operations; taken before the base's
};

} // namespace Pelloro
} // namespace Vantrell
