// The still frame of the current play-queue item at its display aspect ratio, cropped to fill
// the view, with a busy spinner over it. Picture changes cross-fade; ratio changes can animate
// the view's height.
#pragma once

#include <QGraphicsView>

class QGraphicsPixmapItem;
class QGraphicsRectItem;

namespace Vantrell {
namespace Pelloro {

class BusyIndicator;

class ThumbnailView : public QGraphicsView
{
    Q_OBJECT

public:
    explicit ThumbnailView(QWidget* parent = nullptr);
    ~ThumbnailView() override;

    // An empty pixmap fades the picture out.
    void setPixmap(const QPixmap& pixmap);
    // Width over height; a negative ratio means the default 16/7.
    void setAspectRatio(double ratio, bool animate);
    double aspectRatio() const { return _aspectRatio; }
    void relayout();

    BusyIndicator* busyIndicator() const { return _busyIndicator; }
    QGraphicsPixmapItem* pixmapItem() const { return _pixmapItem; }

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

    static constexpr double DEFAULT_ASPECT_RATIO = 16.0 / 7.0;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QGraphicsPixmapItem* _pixmapItem;         // in the scene, or null
    QGraphicsPixmapItem* _previousPixmapItem; // being replaced or faded out, or null
    QGraphicsRectItem* _frameItem;            // the border
    BusyIndicator* _busyIndicator;            // child
    double _aspectRatio;
};

} // namespace Pelloro
} // namespace Vantrell
