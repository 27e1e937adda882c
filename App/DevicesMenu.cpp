/*
 * Fills a pop-up menu with playback devices while a search is running. Showing the menu triggers
 * refresh, which empties it and starts the search; each result goes through deviceFound, which
 * adds a checkable entry, and searchFinished turns the header into the outcome. Hiding the menu or
 * destroying it cancels the search through _browseHandle. Choices go to the shared play queue.
 */
#include "App/DevicesMenu.h"

#include "App/TroubleshootingDialog.h"

namespace Vantrell {
namespace Pelloro {

using Foundation::String;

namespace {

const char* const SEARCHING_TEXT = "Searching...          ";
const char* const FOUND_TEXT = "Available Devices:";
const char* const NONE_FOUND_TEXT = "No Devices Found";
const char* const HELP_TEXT = "What now?";
const char* const DISCONNECT_TEXT = "Disconnect";

} // namespace

DevicesMenu::DevicesMenu(QWidget* parent, Foundation::AutoPtr<PlayQueue> queue)
    : QMenu(parent)
    , _headerAction(nullptr)
    , _lastDeviceAction(nullptr)
    , _browseHandle(0)
    , _queue(queue)
{
    connect(this, &QMenu::aboutToShow, this, &DevicesMenu::refresh);
    connect(this, &QMenu::aboutToHide, this, &DevicesMenu::cancel);
}

DevicesMenu::~DevicesMenu()
{
    // The search's callbacks hold this menu: none may come after it has gone.
    Browser::instance().cancel(_browseHandle);
}

void DevicesMenu::refresh()
{
    // clear() deletes the actions the menu owns, so the pointer to the last entry must be reset or
    // the next deviceFound would look for a deleted one.
    _lastDeviceAction = nullptr;
    _devices.clear();
    clear();
    _headerAction = addAction(QString::fromLatin1(SEARCHING_TEXT));
    _headerAction->setEnabled(false);
    // Started only once the header exists, because searchFinished writes to it. The third callback
    // ignores its text.
    _browseHandle = Browser::instance().browse([this](Device::Ptr device) { deviceFound(device); },
                                               [this]() { searchFinished(); }, [](const String&) {});
}

void DevicesMenu::cancel()
{
    Browser::instance().cancel(_browseHandle);
}

void DevicesMenu::deviceFound(Device::Ptr device)
{
    // Added before the queue is asked, so that the new device can itself be the selected one.
    _devices.pushBack(device);
    const Device::Ptr selected = _queue->selectedDevice(_devices);

    QAction* entry = new QAction(QString::fromStdString(device->displayName().str()), this);
    const QList<QAction*> entries = actions();
    const int last = entries.indexOf(_lastDeviceAction);
    // Keeps devices together above the separator and "Disconnect". With header, A, separator and
    // "Disconnect", a new B goes in before index 2, directly after A. The first device finds no
    // last entry (index -1) and is appended.
    if (last >= 0 && last < entries.size() - 1)
        insertAction(entries.at(last + 1), entry);
    else
        addAction(entry);
    _lastDeviceAction = entry;
    entry->setCheckable(true);

    // Compared by display name, so an entry other than the selected one adds no second
    // "Disconnect".
    if (selected && selected->displayName() == device->displayName())
    {
        entry->setChecked(true);
        if (selected->deviceType() == Device::GOOGLE_CAST && _queue->isConnected())
        {
            addSeparator();
            QAction* disconnect = addAction(QString::fromLatin1(DISCONNECT_TEXT));
            // The lambda holds its own reference to the queue; mutable lets it call through the
            // captured copy, which would otherwise be const.
            Foundation::AutoPtr<PlayQueue> queue = _queue;
            connect(disconnect, &QAction::triggered, this, [queue]() mutable { queue->disconnect(); });
        }
    }
    Foundation::AutoPtr<PlayQueue> queue = _queue;
    connect(entry, &QAction::triggered, this, [queue, device]() mutable { queue->selectDevice(device); });
}

void DevicesMenu::searchFinished()
{
    if (_devices->empty())
    {
        _headerAction->setText(QString::fromLatin1(NONE_FOUND_TEXT));
        QAction* help = addAction(QString::fromLatin1(HELP_TEXT));
        connect(help, &QAction::triggered, this, [this]() {
            // Parented to the menu's parent, as the menu itself closes when the entry is chosen.
            TroubleshootingDialog dialog(parentWidget());
            dialog.exec();
        });
    }
    else
    {
        _headerAction->setText(QString::fromLatin1(FOUND_TEXT));
    }
}

} // namespace Pelloro
} // namespace Vantrell
