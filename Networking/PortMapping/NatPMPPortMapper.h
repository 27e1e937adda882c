// Port mapping through NAT-PMP (libnatpmp) with the default gateway. Owned by the port mapping
// controller; init, mapPort and unmapPort run on its configuring thread, close may come from
// another thread and then only flags the mapper closed and shuts the socket down: the thread
// inside the mapper closes the libnatpmp handle itself when it leaves.
#pragma once

#include "Networking/PortMapping/IPortMapper.h"
#include "Networking/PortMapping/PortMappingState.h"
#include "Server/Core/Logging.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/Net/IPAddress.h>

#include <natpmp.h>

#include <atomic>
#include <cstdint>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace PortMapping {

class NatPMPPortMapper : public IPortMapper
{
    TAVR_DECLARE_LOGGING("portmapper.natpmp")

public:
    explicit NatPMPPortMapper(PortMappingState::Ptr state);
    ~NatPMPPortMapper() override;

    bool init() override;
    void close(bool unmap) override;
    bool isAvailable() const override;
    bool isMapped() const override;
    bool mapPort(const int& port) override;
    bool unmapPort() override;
    Poco::Net::SocketAddress getExternalAddress() override;

    // The text of a libnatpmp result code.
    static Foundation::String errorCodeToString(const int& code);

    // What one mapping or unmapping exchange may take.
    static const Poco::Int64 LOOKUP_TIMEOUT_US = 4999999;
    static const Poco::Int64 REQUEST_TIMEOUT_US = 29999999;
    static const std::uint32_t LIFETIME = 99000000;

private:
    class CallScope;

    // Sends the request and reads its answer: true on a TCP mapping answer (in response),
    // false on any failure, logged with operation as the prefix.
    bool exchangeMapping(const char* operation, std::uint16_t privatePort, std::uint16_t publicPort,
                         std::uint32_t lifetime, int resends, natpmpresp_t& response);
    // Waits up to 100 ms, or less when libnatpmp resends sooner, for the socket to be readable.
    void waitForAnswer();
    void closeHandle();

    std::atomic<bool> _available;
    std::atomic<int> _privatePort;
    std::atomic<int> _mappedPort;
    Poco::Net::IPAddress _publicAddress;
    natpmp_t _natpmp;
    PortMappingState::Ptr _state;
    mutable Poco::Mutex _mutex; // guards _publicAddress, _natpmp's opening and closing, _handleOpen, _calls
    bool _handleOpen;
    int _calls; // init, mapPort and unmapPort calls now running
};

} // namespace PortMapping
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
