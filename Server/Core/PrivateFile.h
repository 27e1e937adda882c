// Folders and files that hold secrets of this user (preferences with ids and salt, the server's
// key, stored passwords): folders we create are 0700 and such files 0600, so no other account
// on the machine can read them. Stateless; callable from any thread.
#pragma once

#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Core {

class PrivateFile
{
public:
    // Creates the folder of path (path itself when it ends in "/", else the folder that holds
    // it) with every missing parent, each new one with mode 0700. Existing folders keep
    // their mode. Raises Poco::FileException when a folder cannot be made.
    static void createFolder(const Foundation::String& path);

    // The same, and the folder itself is then set to 0700 even when it existed: for folders
    // that only ever hold our secrets ("Data/Certificate/").
    static void createOwnFolder(const Foundation::String& path);

    // Makes sure the file exists (empty when new) with mode 0600; an existing file loses
    // every group and other permission. Savers that keep the mode of the file they replace
    // then never write it readable by others. False, with errno, when it cannot be done.
    static bool prepare(const Foundation::String& path);
};

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
