// SizeEqualizer keeps several widgets equally wide, equally high or equal squares; MinMaxSize
// holds one widget at a minimum, maximum or fixed size. Each is a child of a widget (Qt deletes
// it with that widget) and applies Qt's size limits again whenever the layout may have changed
// them. User-interface thread only.
#pragma once

#include <QList>
#include <QObject>
#include <QSize>

class QWidget;

namespace Vantrell {
namespace Pelloro {

class SizeEqualizer : public QObject
{
    Q_OBJECT

public:
    enum Property
    {
        Width = 0,
        Height = 1,
        Both = 2 // widths and heights share one largest and one smallest value
    };

    enum Mode
    {
        Minimum = 0, // raise the minimum sizes to the largest size hint
        Maximum = 1  // lower the maximum sizes to the smallest size hint
    };

    SizeEqualizer(QWidget* parent, QWidget* first, QWidget* second, Property property, Mode mode);
    SizeEqualizer(QWidget* parent, const QList<QWidget*>& widgets, Property property, Mode mode);

    void update();

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watch(QWidget* parent);

    QList<QWidget*> _widgets; // not owned
    Property _property;
    Mode _mode;
};

class MinMaxSize : public QObject
{
    Q_OBJECT

public:
    enum Property
    {
        Width = 0,
        Height = 1,
        Both = 2
    };

    // Bits: both together hold the widget at a fixed size.
    enum Mode
    {
        Minimum = 1,
        Maximum = 2
    };

    MinMaxSize(QWidget* widget, const QSize& size, Property property, int mode);

    // Holds the widget at exactly the size; the widget owns the object returned.
    static MinMaxSize* fixedSize(QWidget* widget, const QSize& size);

    void update();

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QSize _size;
    Property _property;
    int _mode; // Mode bits
};

} // namespace Pelloro
} // namespace Vantrell
