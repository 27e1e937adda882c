// The one failure of the SQLite layer: SQLite's own error text for the connection, or one of
// the layer's texts (a statement used in the wrong state, a missing column). Code 0 always.
// A plain value; any thread may copy and rethrow it.
#pragma once

#include <Poco/Exception.h>

namespace Vantrell {
namespace SQLite {

POCO_DECLARE_EXCEPTION(, Exception, Poco::RuntimeException)

} // namespace SQLite
} // namespace Vantrell
