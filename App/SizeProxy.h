// SizeProxy remembers, per window, the unscaled sizes of its widgets and layouts (fonts, icon
// sizes, header sections, splitter handles, style sheets, margins, spacings, spacers) and
// applies them again through dpiScale. One process-wide instance, never destroyed; each window
// gets a StateManager as its child. User-interface thread only.
#pragma once

#include "Server/Subtitles/StyleSheet.h"

#include <QMap>
#include <QMargins>
#include <QObject>
#include <QSharedPointer>
#include <QSize>
#include <QString>

class QAbstractButton;
class QLayout;
class QSpacerItem;
class QWidget;

namespace Vantrell {
namespace Pelloro {

class LayoutState;
class StateManager;
class WidgetState;

class SizeProxy : public QObject
{
    Q_OBJECT

public:
    // Remembers the sizes of the widget's window: everything below its top-most ancestor when
    // wholeWindow is true, else the widget and everything below it. Earlier values stay.
    static void sync(QWidget* widget, bool wholeWindow);
    // Applies every remembered state of the widget's window.
    static void apply(QWidget* widget);

    // These replace the remembered value and apply the widget's state when the widget has one;
    // else they act on the widget directly.
    static void setStyleSheet(QWidget* widget, const QString& styleSheet);
    // A remembered widget takes the size as pixels, any other as points.
    static void setFontSize(QWidget* widget, int size);
    static void setIconSize(QAbstractButton* button, const QSize& size);

    // The scale factor is 1.0: every value comes back unchanged. QWIDGETSIZE_MAX is never scaled.
    static int dpiScale(QWidget* widget, int value);
    static double dpiScale(QWidget* widget, double value);
    static QSize dpiScale(QWidget* widget, const QSize& size);
    static QMargins dpiScale(QWidget* widget, const QMargins& margins);

private slots:
    static SizeProxy* instance();
    StateManager* getStateManager(QWidget* widget);
    StateManager* getStateManager(QLayout* layout);
    static void setContentsMargins(QLayout* layout, QMargins margins);
    static void setSpacing(QLayout* layout, int spacing);
    void widgetDestroyed(QObject* object);

private:
    SizeProxy();

    // The state remembered for it in its window, or null.
    static QSharedPointer<WidgetState> rememberedState(QWidget* widget);
    static QSharedPointer<LayoutState> rememberedState(QLayout* layout);

    QMap<QWidget*, StateManager*> _managers; // top-level object → its manager (a child of it)
};

// The remembered state of one widget.
class WidgetState
{
public:
    explicit WidgetState(QWidget* widget);

    void apply();
    void setStyleSheetInternal(QWidget* widget, const QString& text);
    void processProperty(QWidget* widget, Halvern::Subtitles::StyleSheet::Property& property);

    int fontPixelSize;   // -1 when the font was given in points
    QSize iconSize;      // (-1, -1) unless a button
    int splitterHandleWidth;
    int headerSectionSize;
    QWidget* widget;     // not owned
    QString styleSheet;
};

// The remembered state of one layout.
class LayoutState
{
public:
    explicit LayoutState(QLayout* layout);

    // Refreshes the list of spacers: forgets removed ones, remembers new ones.
    void sync();
    void apply();

    QLayout* layout; // not owned
    QMargins margins;
    int spacing;
    int horizontalSpacing; // those of a grid or form layout, else 0
    int verticalSpacing;
    QMap<QSpacerItem*, QSize> spacerSizes;
};

// The states of one window, a child of its top-level object.
class StateManager : public QObject
{
    Q_OBJECT

public:
    // Discards style-change events while a window's states are applied.
    class EventFilter : public QObject
    {
    public:
        bool eventFilter(QObject* watched, QEvent* event) override;
    };

    explicit StateManager(QObject* parent);

    // A null widget means the window itself.
    void sync(QWidget* widget);
    void sync(QLayout* layout);
    void apply();

    // The stored state; else a new one, remembered now, when create is true; else null.
    QSharedPointer<WidgetState> stateForWidget(QWidget* widget, bool create);
    QSharedPointer<LayoutState> stateForLayout(QLayout* layout, bool create);

private slots:
    void widgetDestroyed(QObject* object);
    void layoutDestroyed(QObject* object);

private:
    QMap<QWidget*, QSharedPointer<WidgetState>> _widgetStates;
    QMap<QLayout*, QSharedPointer<LayoutState>> _layoutStates;
};

} // namespace Pelloro
} // namespace Vantrell
