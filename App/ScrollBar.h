// ScrollBar: the scroll bar of the play queue, the settings column, the log views and the
// subtitle search. Under a style without transient scroll bars it fades itself in while the
// content scrolls or the mouse is over its scroll area, and out again afterwards; under a
// transient style it holds back the events that would make the style hide it while the mouse
// still moves. Owned by its scroll area; user-interface thread only.
#pragma once

#include <QScrollBar>

class QGraphicsOpacityEffect;
class QHoverEvent;
class QMouseEvent;
class QPropertyAnimation;
class QTimer;
class QTimerEvent;

// Outside the namespace on purpose: style sheets select it by its bare class name ("ScrollBar").
class ScrollBar : public QScrollBar
{
    Q_OBJECT

public:
    explicit ScrollBar(QWidget* parent = nullptr);
    ~ScrollBar() override;

    // Whether the bar's style hides its scroll bars by itself; asked anew each time.
    bool isTransient() const;

    void showAnimated();
    void hideAnimated();
    // (Re)starts the 300 ms wait before held events are delivered.
    void setTimer();
    // (Re)starts the 300 ms after a window resize during which hover events are ignored.
    void setResizeTimer();

public slots:
    void onTimer();
    void onResizeTimer();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool transientEvent(QEvent* event);
    bool fadingEvent(QEvent* event);
    // The fading parts, made on first use: the style may stop being transient at any time.
    void makeFadingParts();
    void hideTimeout();
    // Made on first use, single-shot, its timeout to the slot.
    void restart(QTimer*& timer, void (ScrollBar::*slot)(), int ms);
    QWidget* scrollArea() const;
    qreal opacity() const;

    QHoverEvent* _heldHover = nullptr;
    QTimerEvent* _heldTimer = nullptr;
    QMouseEvent* _heldMouse = nullptr;
    QTimer* _delayTimer = nullptr;
    QTimer* _resizeTimer = nullptr;
    bool _resizing = false; // a window was resized less than 300 ms ago
    QGraphicsOpacityEffect* _effect = nullptr;
    QPropertyAnimation* _showAnimation = nullptr;
    QPropertyAnimation* _hideAnimation = nullptr;
    int _lastMaximum = 0;
    int _lastValue = 0;
    bool _pressed = false;
    QTimer* _hideTimer = nullptr;
};

namespace Vantrell {
namespace Pelloro {

using ::ScrollBar;

} // namespace Pelloro
} // namespace Vantrell
