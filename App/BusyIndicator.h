// A spinning ring that fades in while something loads and fades out after. The ring is drawn
// once per colours and radii into Qt's pixmap cache; each tick only turns and blits it. Owned by
// its parent widget; user-interface thread only.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class QTimer;

namespace Vantrell {
namespace Pelloro {

class BusyIndicator : public QWidget
{
    Q_OBJECT
    // Radii as fractions of half the shorter side.
    Q_PROPERTY(double innerRadius READ innerRadius WRITE setInnerRadius)
    Q_PROPERTY(double outerRadius READ outerRadius WRITE setOuterRadius)
    Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor)
    Q_PROPERTY(QColor foregroundColor READ foregroundColor WRITE setForegroundColor)
    // In pixels.
    Q_PROPERTY(double actualInnerRadius READ actualInnerRadius)
    Q_PROPERTY(double actualOuterRadius READ actualOuterRadius)

public:
    explicit BusyIndicator(QWidget* parent = nullptr);

    double innerRadius() const;
    void setInnerRadius(double radius);
    double outerRadius() const;
    void setOuterRadius(double radius);
    QColor backgroundColor() const;
    void setBackgroundColor(const QColor& color);
    QColor foregroundColor() const;
    void setForegroundColor(const QColor& color);
    double actualInnerRadius() const;
    double actualOuterRadius() const;

    // Fades in and turns; a fade-out under way is reversed.
    void startAnimating();
    // Fades out; the ticks stop once the ring is gone.
    void stopAnimating();
    bool isAnimating() const;
    // From 0 (invisible) to 1.
    double opacity() const;

protected slots:
    void updateSpinner();
    void animate();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer* _timer; // child
    int _rotation;
    double _innerRadius;
    double _outerRadius;
    QColor _backgroundColor;
    QColor _foregroundColor;
    double _side;
    double _actualInnerRadius;
    double _actualOuterRadius;
    double _opacity;
    bool _animating;
    QString _cacheKey;
};

} // namespace Pelloro
} // namespace Vantrell
