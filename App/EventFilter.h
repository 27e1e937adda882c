// The application-wide event filter: a wheel never changes a combo box or a button, content
// that scrolls under a still cursor gets its hover state, and a widget keeps its hover state
// while the cursor is still over it (a 50 ms poll sends the leave that Qt missed). Installed
// on the application object; main thread only.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class QTimer;
class QWidget;

namespace Vantrell {
namespace Pelloro {

class EventFilter : public QObject
{
    Q_OBJECT

public:
    explicit EventFilter(QObject* parent = nullptr);
    ~EventFilter() override;

    // True when the event is consumed.
    bool eventFilter(QObject* watched, QEvent* event) override;

    void addHoveredWidget(QWidget* widget);
    void removeHoveredWidget(QWidget* widget);
    // Visible and under the cursor, or any widget grabs the mouse.
    bool isWidgetHovered(QWidget* widget) const;

public slots:
    void checkHoveredWidgets();
    void widgetDeleted(QObject* object);

private:
    void hoveredWidgetsChanged();

    QList<QWidget*> _hoveredWidgets; // entered and not yet seen to lose the mouse; no duplicates
    QTimer* _pollTimer;              // child; runs exactly while _hoveredWidgets is not empty
};

} // namespace Pelloro
} // namespace Vantrell
