// The program's top-level window. For now a plain window named "Pelloro" that says whether
// the engine runs and where its server answers. Made and used on the main thread by the
// program entry, which owns it.
#pragma once

#include <QMainWindow>

class QLabel;
class QTimer;

namespace Vantrell {
namespace Pelloro {

class MainWindow : public QMainWindow
{
public:
    // engineStarted: whether the engine signalled its start in time.
    explicit MainWindow(bool engineStarted, QWidget* parent = nullptr);
    ~MainWindow() override;

    // What the window says.
    QString statusText() const;

private:
    // Shows the server's address once it serves; true then.
    bool showServerAddress();

    QLabel* _status;     // child
    QTimer* _serverPoll; // child; runs until the server serves
};

} // namespace Pelloro
} // namespace Vantrell
