/*
 * Generates the exception's out-of-line members through Poco's macro, which needs <typeinfo> for
 * typeid.
 */
#include "Server/Foundation/OperationCancelledException.h"

#include <typeinfo>

namespace Vantrell {
namespace Foundation {

POCO_IMPLEMENT_EXCEPTION(OperationCancelledException, Poco::RuntimeException, "OperationCancelledException")

} // namespace Foundation
} // namespace Vantrell
