#include "Server/SQLite/Exception.h"

#include <typeinfo>

namespace Vantrell {
namespace SQLite {

POCO_IMPLEMENT_EXCEPTION(Exception, Poco::RuntimeException, "SQLiteException")

} // namespace SQLite
} // namespace Vantrell
