/*
 * Ties a transaction to a C++ scope by sending BEGIN, COMMIT and ROLLBACK through
 * Database::execute, with one flag telling the destructor whether there is still work to undo.
 */
#include "Server/SQLite/ScopedTransaction.h"

#include "Server/SQLite/Database.h"
#include "Server/SQLite/Exception.h"

namespace Vantrell {
namespace SQLite {

ScopedTransaction::ScopedTransaction(Database& database)
    : _database(&database)
    , _committed(false)
{
    _database->execute("BEGIN");
}

ScopedTransaction::~ScopedTransaction()
{
    if (_committed)
        return;
    // An exception leaving a destructor would end the program.
    try
    {
        _database->execute("ROLLBACK");
    }
    catch (const Exception& e)
    {
        TAVR_ERROR("Could not perform rollback: %s", e.displayText().c_str());
    }
}

void ScopedTransaction::commit()
{
    if (_committed)
        throw Exception("Transaction already commited");
    _database->execute("COMMIT");
    _committed = true;
}

} // namespace SQLite
} // namespace Vantrell
