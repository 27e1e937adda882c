// A transaction for the length of a scope: BEGIN at construction, ROLLBACK at destruction
// unless commit() succeeded. A scope object of the thread that made it.
#pragma once

#include "Server/Core/Logging.h"

namespace Vantrell {
namespace SQLite {

class Database;

class ScopedTransaction
{
    TAVR_DECLARE_LOGGING("sqlite")

public:
    // Throws when BEGIN fails (a transaction already open on the connection).
    explicit ScopedTransaction(Database& database);

    // Rolls back unless committed; a failing rollback is logged.
    virtual ~ScopedTransaction();

    ScopedTransaction(const ScopedTransaction&) = delete;
    ScopedTransaction& operator=(const ScopedTransaction&) = delete;

    // Throws "Transaction already commited" the second time; a failing COMMIT leaves the
    // transaction uncommitted, so the destructor rolls it back.
    void commit();

private:
    Database* _database; // not owned
    bool _committed;
};

} // namespace SQLite
} // namespace Vantrell
