// The pop-up menu from which the user picks the receiver to play on. Every opening starts a
// fresh search for AirPlay and Cast receivers and lists them as they are reported, the selected
// one ticked; hiding the menu cancels the search. The choice goes to the play queue. Owned by
// the main window; user-interface thread only.
#pragma once

#include "Common/Browser.h"
#include "Common/Device.h"
#include "Common/PlayQueue.h"

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Vector.h"

#include <QMenu>

namespace Vantrell {
namespace Pelloro {

class DevicesMenu : public QMenu
{
    Q_OBJECT

public:
    DevicesMenu(QWidget* parent, Foundation::AutoPtr<PlayQueue> queue);
    ~DevicesMenu() override;

public slots:
    // Empties the menu and starts a search.
    void refresh();
    // Stops the running search; no callback of it arrives afterwards.
    void cancel();

private:
    void deviceFound(Device::Ptr device);
    void searchFinished();

    QAction* _headerAction;     // owned by the menu
    QAction* _lastDeviceAction; // the device entry added last; none after a refresh
    Foundation::Vector<Device::Ptr> _devices;
    Browser::Handle _browseHandle;
    Foundation::AutoPtr<PlayQueue> _queue;
};

} // namespace Pelloro
} // namespace Vantrell
