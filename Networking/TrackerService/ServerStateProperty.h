// Free-form property trees a server state can carry: a named value of one of five kinds
// (bool, double, string, an array of properties, a map of named properties), nested to any
// depth. Immutable once built; shared through AutoPtr.
#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"

#include <map>
#include <string>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

class ServerStateProperty : public Foundation::RefCountedObject
{
public:
    typedef Foundation::AutoPtr<ServerStateProperty> Ptr;
    typedef std::vector<Ptr> Array;
    typedef std::map<std::string, Ptr> Dictionary;

    explicit ServerStateProperty(const std::string& name) : name(name) {}

    const std::string name;

protected:
    ~ServerStateProperty() override {}
};

template <class T>
class CustomServerStateProperty : public ServerStateProperty
{
public:
    CustomServerStateProperty(const std::string& name, const T& value) : ServerStateProperty(name), value(value) {}

    T getValue() const { return value; }

    const T value;

protected:
    ~CustomServerStateProperty() override {}
};

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
