// The floating window of the seek preview: a dark rounded panel with the preview image, the
// hovered time on a dark plate in its lower right corner and a triangular callout whose tip
// points at the hovered spot. It places itself below or above a screen point, stays on the
// screen sideways and fades in and out; it never takes input or focus. Owned by the seek preview (a top-level
// window without parent); user-interface thread only.
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QSize>
#include <QTimer>
#include <QWidget>

class QPropertyAnimation;

namespace Vantrell {
namespace Pelloro {

// The triangle above or below the panel.
class SeekPopoverCallout : public QWidget
{
    // Its own meta-object keeps the style sheet from painting the whole rectangle.
    Q_OBJECT

public:
    enum Direction
    {
        TipUp = 0,
        TipDown = 1
    };

    SeekPopoverCallout(int direction, QWidget* parent);

    int direction() const { return _direction; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int _direction;
};

// The preview image, drawn with rounded corners.
class SeekPopoverImage : public QLabel
{
    Q_OBJECT

public:
    explicit SeekPopoverImage(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class SeekPopover : public QWidget
{
    Q_OBJECT

public:
    explicit SeekPopover(QWidget* parent = nullptr);

    void setImageSize(const QSize& size);
    void setImage(const QPixmap& pixmap);
    void setTimeText(const QString& text);
    // x of the callout's tip from the left edge; clamped when laid out.
    void setCalloutOffset(int offset);
    int calloutOffset() const { return _calloutOffset; }
    int minCalloutOffset() const;
    int maxCalloutOffset() const;

    // Places the popover below the global point, or above it near the bottom of the screen,
    // with the callout's tip on it, and fades it in when it is hidden or fading out. The gap
    // is the distance between the point and the popover.
    void showAtPosition(const QPoint& point, int gap);
    // Hides after a short delay (restarted by each call), so that a pointer leaving and coming
    // straight back keeps the popover up.
    void hide();

    QSize sizeHint() const override;

    // For tests: the children by their roles.
    SeekPopoverImage* image() const { return _image; }
    QLabel* timeLabel() const { return _timeLabel; }
    QWidget* timePlate() const { return _timePlate; }
    SeekPopoverCallout* upCallout() const { return _upCallout; }
    SeekPopoverCallout* downCallout() const { return _downCallout; }
    QWidget* body() const { return _body; }

public slots:
    // Fades out, then hides and forgets the image.
    void hideAnimated();

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void performLayout();
    void placeTimePlate();
    void fadeIn();
    QPropertyAnimation* makeFade(qreal from, qreal to);

    QWidget* _body;                 // child
    SeekPopoverImage* _image;       // in the body's layout
    SeekPopoverCallout* _upCallout; // child
    SeekPopoverCallout* _downCallout;
    QWidget* _timePlate; // child, outside the layout, drawn above the body, below the time
    QLabel* _timeLabel;  // child, outside the layout, drawn above the body
    int _calloutOffset;
    QTimer _hideTimer;
    QPropertyAnimation* _fadeOut; // child; the running or last fade-out, or null
    QPropertyAnimation* _fadeIn;  // child; the running or last fade-in, or null
};

} // namespace Pelloro
} // namespace Vantrell
