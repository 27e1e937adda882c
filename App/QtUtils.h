// Shell helpers shared by the windows and dialogs of the application: revealing a file in the
// file manager, time texts, the slider value under a point, whether a press moves the window,
// modal dialogs; and, from QtUtils_linux.cpp, the main window's chrome, pop-up menus, live
// resizing and the open dialog. Everything runs on the user-interface thread.
#pragma once

#include <QList>
#include <QPoint>
#include <QString>
#include <QUrl>

class QByteArray;
class QDialog;
class QMainWindow;
class QMenu;
class QSlider;
class QWidget;

namespace Vantrell {
namespace Pelloro {

class Ui_MainWindow;

// Shows the file or folder in the desktop's file manager (its FileManager1 service on the
// session bus), or opens the folder that holds it when there is no such service. Returns at
// once. The parent is not used.
void showInGraphicalShell(QWidget* parent, const QString& path);

// The main window's native-event hook: declines every event.
bool mainWindowNativeEvent(QMainWindow* window, const QByteArray& eventType, void* message, long* result);

// "mm:ss", or "hh:mm:ss" when the reference (the time itself when negative) is an hour or more;
// dashes for a negative time.
QString formatTime(int time, int reference = -1);

// The value a plain click at the point (slider coordinates) would give the slider; the groove's
// first and last coordinate along its axis go to the pointers that are given.
int sliderPointToPosition(QSlider* slider, const QPoint& point, int* grooveStart = nullptr, int* grooveEnd = nullptr);

// Whether a left press at the point (the widget's coordinates) should move the window: true on
// inert backgrounds, false on controls.
bool shouldDragWindow(QWidget* widget, const QPoint& point);

// Runs the dialog's exec. A dialog opened while another one started here still runs opens as a
// window of its own, never as a second sheet. The main window's chrome places the main window's
// dialogs.
int execDialog(QDialog* dialog);

// The window chrome (QtUtils_linux.cpp).

// Builds the form on the window, then makes the window frameless: the transport bar moves it
// and, double-clicked, maximises or restores it; its edges resize it. Dialogs whose parent lies
// in the window open centred on it, sheets just below the transport bar.
void setupMainWindowUI(QMainWindow* window, Ui_MainWindow* ui);

// Shows the menu at the point (the widget's coordinates); returns when it has closed.
void showPopupMenu(QWidget* widget, QMenu* menu, const QPoint& position);

// Whether the user is resizing the widget's window with the mouse right now.
bool inLiveResize(QWidget* widget);

// The URL as it came: this platform has no file-reference URLs.
QUrl fixURL(const QUrl& url);

// Asks for files and folders to add, several at once, in a dialog of the parent's window. On OK
// the folder string becomes the URL of the folder the dialog ended in; on cancel it stays and the
// list is empty.
QList<QUrl> selectFiles(QWidget* parent, const QString& title, QString& folder);

} // namespace Pelloro
} // namespace Vantrell
