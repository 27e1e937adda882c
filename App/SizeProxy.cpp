/*
 * Stores the sizes of widgets and layouts as they stood when first remembered, and writes them
 * back scaled. A call finds the top-most ancestor of its widget, then that ancestor's
 * StateManager, then the state of the single widget or layout. sync() has to come first: it walks
 * the tree and creates the states, while the setters and apply() use only those already there. The
 * stored numbers are unscaled and scaling happens on the way out, so applying twice does not scale
 * twice. Entries are keyed by address and leave the maps when their object is destroyed.
 */
#include "App/SizeProxy.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QHeaderView>
#include <QLayout>
#include <QSpacerItem>
#include <QSplitter>
#include <QWidget>

#include <cmath>

namespace Vantrell {
namespace Pelloro {

namespace {

// The one factor behind every dpiScale() overload; the widget passed along does not change it.
const double SCALE_FACTOR = 1.0;
const char* const MAIN_WINDOW_LAYOUT_CLASS = "QMainWindowLayout";

bool isMainWindowLayout(const QLayout* layout)
{
    // Compared by name because Qt keeps this class out of its public headers, so there is no type
    // to cast to.
    return qstrcmp(layout->metaObject()->className(), MAIN_WINDOW_LAYOUT_CLASS) == 0;
}

// The object is being destroyed and is a QObject only by now: it is compared as one, never cast
// down.
template <class Key, class T>
void removeKey(QMap<Key*, T>& map, QObject* object)
{
    for (auto it = map.begin(); it != map.end(); ++it)
    {
        if (static_cast<QObject*>(it.key()) == object)
        {
            map.erase(it);
            return;
        }
    }
}

} // namespace

// SizeProxy

SizeProxy::SizeProxy()
{
}

SizeProxy* SizeProxy::instance()
{
    // Lives to the end of the process: windows may be destroyed after any exit handler.
    static SizeProxy* proxy = new SizeProxy();
    return proxy;
}

StateManager* SizeProxy::getStateManager(QWidget* widget)
{
    if (!widget)
        return nullptr;
    // Follows parent() past window borders, so a dialog owned by the main window shares the main
    // window's manager. The chain is read anew at each call: a state is found only while its
    // widget stays under the same top-level object.
    QObject* top = widget;
    while (top->parent())
        top = top->parent();
    // Widgets only ever have widgets as parents.
    QWidget* topWidget = static_cast<QWidget*>(top);
    StateManager* manager = _managers.value(topWidget);
    if (manager)
        return manager;
    // Owned by the top-level object, so Qt deletes the manager with it. The destroyed signal takes
    // out the map entry; if it stayed, a later window at the same address would be given a dead
    // manager.
    manager = new StateManager(topWidget);
    _managers.insert(topWidget, manager);
    connect(topWidget, &QObject::destroyed, this, &SizeProxy::widgetDestroyed);
    return manager;
}

StateManager* SizeProxy::getStateManager(QLayout* layout)
{
    if (!layout)
        return nullptr;
    // A layout not yet set on a widget has no parent widget; the result is then null, and the
    // setters write to the layout directly.
    return getStateManager(layout->parentWidget());
}

void SizeProxy::widgetDestroyed(QObject* object)
{
    removeKey(_managers, object);
}

void SizeProxy::sync(QWidget* widget, bool wholeWindow)
{
    StateManager* manager = instance()->getStateManager(widget);
    // The conditional has the type QWidget*, so even the null picks the widget overload of sync(),
    // which reads it as the manager's parent.
    if (manager)
        manager->sync(wholeWindow ? nullptr : widget);
}

void SizeProxy::apply(QWidget* widget)
{
    StateManager* manager = instance()->getStateManager(widget);
    if (manager)
        manager->apply();
}

QSharedPointer<WidgetState> SizeProxy::rememberedState(QWidget* widget)
{
    // Asks with create false, so a setter never starts to remember a widget. The lookup may still
    // add an empty manager for the window.
    StateManager* manager = instance()->getStateManager(widget);
    return manager ? manager->stateForWidget(widget, false) : QSharedPointer<WidgetState>();
}

QSharedPointer<LayoutState> SizeProxy::rememberedState(QLayout* layout)
{
    StateManager* manager = instance()->getStateManager(layout);
    return manager ? manager->stateForLayout(layout, false) : QSharedPointer<LayoutState>();
}

void SizeProxy::setStyleSheet(QWidget* widget, const QString& styleSheet)
{
    if (QSharedPointer<WidgetState> state = rememberedState(widget))
    {
        // Kept as given, with unscaled numbers; apply() scales a parsed copy of the text.
        state->styleSheet = styleSheet;
        state->apply();
    }
    else
        widget->setStyleSheet(styleSheet);
}

void SizeProxy::setFontSize(QWidget* widget, int size)
{
    if (QSharedPointer<WidgetState> state = rememberedState(widget))
    {
        // apply() writes only sizes above zero, so storing 0 or less leaves the widget's current
        // font size alone.
        state->fontPixelSize = size;
        state->apply();
        return;
    }
    QFont font = widget->font();
    font.setPointSize(size);
    widget->setFont(font);
}

void SizeProxy::setIconSize(QAbstractButton* button, const QSize& size)
{
    if (QSharedPointer<WidgetState> state = rememberedState(button))
    {
        state->iconSize = size;
        state->apply();
    }
    else
        button->setIconSize(size);
}

void SizeProxy::setContentsMargins(QLayout* layout, QMargins margins)
{
    if (QSharedPointer<LayoutState> state = rememberedState(layout))
    {
        state->margins = margins;
        state->apply();
    }
    else
        layout->setContentsMargins(margins);
}

void SizeProxy::setSpacing(QLayout* layout, int spacing)
{
    if (QSharedPointer<LayoutState> state = rememberedState(layout))
    {
        state->spacing = spacing;
        state->apply();
    }
    else
        layout->setSpacing(spacing);
}

int SizeProxy::dpiScale(QWidget*, int value)
{
    // Qt's mark for "no maximum": a factor below 1 would turn it into a real limit, and one above
    // 1 would pass the greatest size Qt allows.
    if (value == QWIDGETSIZE_MAX)
        return value;
    return static_cast<int>(std::lround(value * SCALE_FACTOR));
}

double SizeProxy::dpiScale(QWidget*, double value)
{
    return value * SCALE_FACTOR;
}

QSize SizeProxy::dpiScale(QWidget* widget, const QSize& size)
{
    return QSize(dpiScale(widget, size.width()), dpiScale(widget, size.height()));
}

QMargins SizeProxy::dpiScale(QWidget* widget, const QMargins& margins)
{
    return QMargins(dpiScale(widget, margins.left()), dpiScale(widget, margins.top()),
                    dpiScale(widget, margins.right()), dpiScale(widget, margins.bottom()));
}

// WidgetState

WidgetState::WidgetState(QWidget* widget)
    : fontPixelSize(widget->font().pixelSize())
    , iconSize(-1, -1)
    , splitterHandleWidth(0)
    , headerSectionSize(0)
    , widget(widget)
    , styleSheet(widget->styleSheet())
{
    // Only the fields that fit the widget's class are filled. apply() makes the same casts, so the
    // starting values of the others are never written.
    if (QAbstractButton* button = qobject_cast<QAbstractButton*>(widget))
        iconSize = button->iconSize();
    if (QHeaderView* header = qobject_cast<QHeaderView*>(widget))
        headerSectionSize = header->defaultSectionSize();
    if (QSplitter* splitter = qobject_cast<QSplitter*>(widget))
        splitterHandleWidth = splitter->handleWidth();
}

void WidgetState::apply()
{
    // The sheet goes first because setting it can change the font, and the next step starts from
    // widget->font() to keep the family and weight.
    setStyleSheetInternal(widget, styleSheet);

    // A font given in points has no pixel size to scale, and setPixelSize() takes only values
    // above zero.
    if (fontPixelSize > 0)
    {
        QFont font = widget->font();
        font.setPixelSize(SizeProxy::dpiScale(widget, fontPixelSize));
        widget->setFont(font);
    }
    if (QAbstractButton* button = qobject_cast<QAbstractButton*>(widget))
    {
        if (iconSize.width() >= 0 && iconSize.height() >= 0)
        {
            const QSize scaled = SizeProxy::dpiScale(widget, iconSize);
            if (scaled != button->iconSize())
                button->setIconSize(scaled);
        }
    }
    if (QHeaderView* header = qobject_cast<QHeaderView*>(widget))
    {
        const int scaled = SizeProxy::dpiScale(widget, headerSectionSize);
        // Qt may resize the existing sections along with the default, so an unchanged value is not
        // set again and column widths changed since then survive.
        if (scaled != header->defaultSectionSize())
            header->setDefaultSectionSize(scaled);
    }
    if (QSplitter* splitter = qobject_cast<QSplitter*>(widget))
    {
        const int scaled = SizeProxy::dpiScale(widget, splitterHandleWidth);
        if (scaled != splitter->handleWidth())
            splitter->setHandleWidth(scaled);
    }
}

void WidgetState::setStyleSheetInternal(QWidget* target, const QString& text)
{
    // Without this, each widget that has no sheet would be polished and restyled for nothing at
    // every apply().
    if (text.isEmpty() && target->styleSheet().isEmpty())
        return;
    widget->ensurePolished();
    if (text.isEmpty())
    {
        target->setStyleSheet(QString());
        return;
    }

    Halvern::Subtitles::StyleSheet sheet;
    sheet.parse(Foundation::String(text.toUtf8().toStdString()));
    // Qt accepts declarations with no selector around them, so those are handled apart from the
    // ones inside rule sets.
    for (Halvern::Subtitles::StyleSheet::Property& property : sheet.properties)
        processProperty(target, property);
    for (Halvern::Subtitles::StyleSheet::RuleSet& ruleSet : sheet.ruleSets)
        for (Halvern::Subtitles::StyleSheet::Property& property : ruleSet.properties)
            processProperty(target, property);

    const QString written = QString::fromUtf8(sheet.toString().str().c_str());
    // Setting a sheet makes Qt restyle the widget and its children, so text already in place is
    // not set again. The rewritten text is compared, since that is what an earlier apply() left on
    // the widget.
    if (written != target->styleSheet())
        target->setStyleSheet(written);
}

void WidgetState::processProperty(QWidget* target, Halvern::Subtitles::StyleSheet::Property& property)
{
    using Value = Halvern::Subtitles::StyleSheet::Value;
    // Numbers are handled whatever their unit: 2.7px becomes 2px, and -0.5px is cut to -0, which
    // adding 0.0 turns into 0. Values of other types stay as parsed.
    for (Value& value : property.values)
    {
        if (value.type != Value::TypeNumber)
            continue;
        // Qt's style sheets take whole pixels best: the number is cut toward zero.
        const double number = std::trunc(SizeProxy::dpiScale(target, value.number));
        // Copied out first so that it survives whatever reset() clears.
        const Foundation::String unit = value.unit;
        value.reset(Value::TypeNumber);
        value.number = number + 0.0; // no "-0"
        value.unit = unit;
    }
}

// LayoutState

LayoutState::LayoutState(QLayout* layout)
    : layout(layout)
    , margins(layout->contentsMargins())
    , spacing(layout->spacing())
    , horizontalSpacing(0)
    , verticalSpacing(0)
{
    // Read apart from the plain spacing because the two directions can differ, and spacing() then
    // gives only -1.
    if (QGridLayout* grid = qobject_cast<QGridLayout*>(layout))
    {
        horizontalSpacing = grid->horizontalSpacing();
        verticalSpacing = grid->verticalSpacing();
    }
    else if (QFormLayout* form = qobject_cast<QFormLayout*>(layout))
    {
        horizontalSpacing = form->horizontalSpacing();
        verticalSpacing = form->verticalSpacing();
    }
}

void LayoutState::sync()
{
    if (isMainWindowLayout(layout))
        return;
    // Compares addresses and never reads through a key, because a spacer taken out of the layout
    // may have been deleted.
    for (auto it = spacerSizes.begin(); it != spacerSizes.end();)
    {
        bool present = false;
        for (int i = 0; i < layout->count() && !present; ++i)
            present = layout->itemAt(i) == it.key();
        if (present)
            ++it;
        else
            it = spacerSizes.erase(it);
    }
    for (int i = 0; i < layout->count(); ++i)
    {
        QSpacerItem* spacer = layout->itemAt(i)->spacerItem();
        // A known spacer keeps its first size, since its hint may be a scaled one by now.
        if (spacer && !spacerSizes.contains(spacer))
            spacerSizes.insert(spacer, spacer->sizeHint());
    }
}

void LayoutState::apply()
{
    QWidget* widget = layout->parentWidget();
    layout->setContentsMargins(SizeProxy::dpiScale(widget, margins));
    // Must come before the grid and form steps, because on those layouts setSpacing() overwrites
    // both directions. With 6 across and 12 down the stored spacing is -1, and the calls below put
    // 6 and 12 back.
    layout->setSpacing(SizeProxy::dpiScale(widget, spacing));
    if (QGridLayout* grid = qobject_cast<QGridLayout*>(layout))
    {
        grid->setHorizontalSpacing(SizeProxy::dpiScale(widget, horizontalSpacing));
        grid->setVerticalSpacing(SizeProxy::dpiScale(widget, verticalSpacing));
    }
    else if (QFormLayout* form = qobject_cast<QFormLayout*>(layout))
    {
        form->setHorizontalSpacing(SizeProxy::dpiScale(widget, horizontalSpacing));
        form->setVerticalSpacing(SizeProxy::dpiScale(widget, verticalSpacing));
    }
    if (isMainWindowLayout(layout))
        return;
    for (int i = 0; i < layout->count(); ++i)
    {
        QSpacerItem* spacer = layout->itemAt(i)->spacerItem();
        // Skips widgets and nested layouts, whose spacerItem() is null, and spacers added since
        // the last sync().
        if (!spacer || !spacerSizes.contains(spacer))
            continue;
        const QSizePolicy policy = spacer->sizePolicy();
        const QSize size = SizeProxy::dpiScale(widget, spacerSizes.value(spacer));
        // The policies are passed on because changeSize() otherwise falls back to Minimum, and an
        // expanding spacer would lose its policy.
        spacer->changeSize(size.width(), size.height(), policy.horizontalPolicy(), policy.verticalPolicy());
    }
}

// StateManager

bool StateManager::EventFilter::eventFilter(QObject*, QEvent* event)
{
    // True stops the event before the widget sees it; other events go through.
    return event->type() == QEvent::StyleChange;
}

StateManager::StateManager(QObject* parent)
    : QObject(parent)
{
}

void StateManager::sync(QWidget* widget)
{
    if (!widget)
        widget = qobject_cast<QWidget*>(parent());
    if (!widget)
        return;
    // Creates a state only on the first visit, so a second sync() does not take scaled sizes for
    // the originals.
    stateForWidget(widget, true);
    sync(widget->layout());
    // children() also lists objects that are not widgets, such as the layout, and the cast skips
    // them.
    for (QObject* child : widget->children())
        if (QWidget* childWidget = qobject_cast<QWidget*>(child))
            sync(childWidget);
}

void StateManager::sync(QLayout* layout)
{
    if (!layout)
        return;
    stateForLayout(layout, true)->sync();
    // Nested layouts are children of their outer layout. The widgets placed in them are children
    // of the parent widget and are reached by the other overload.
    for (QObject* child : layout->children())
        if (QLayout* childLayout = qobject_cast<QLayout*>(child))
            sync(childLayout);
}

void StateManager::apply()
{
    // findChildren() searches all levels but leaves out the object itself, so the window is added
    // next.
    QList<QWidget*> widgets = parent()->findChildren<QWidget*>();
    if (QWidget* window = qobject_cast<QWidget*>(parent()))
        widgets.append(window);

    // The style changes the states cause are held back, and each widget is told once at the end.
    EventFilter filter;
    for (QWidget* widget : widgets)
        widget->installEventFilter(&filter);

    // Over copies: a widget destroyed meanwhile edits the maps, not these loops.
    const QList<QSharedPointer<WidgetState>> widgetStates = _widgetStates.values();
    for (const QSharedPointer<WidgetState>& state : widgetStates)
        state->apply();
    // Taken after the widget loop, so a layout destroyed during that loop is already gone from
    // this list.
    const QList<QSharedPointer<LayoutState>> layoutStates = _layoutStates.values();
    for (const QSharedPointer<LayoutState>& state : layoutStates)
        state->apply();

    for (QWidget* widget : widgets)
    {
        // The filter has to go first, or it would swallow the event sent next.
        widget->removeEventFilter(&filter);
        QEvent styleChange(QEvent::StyleChange);
        QCoreApplication::sendEvent(widget, &styleChange);
    }
}

QSharedPointer<WidgetState> StateManager::stateForWidget(QWidget* widget, bool create)
{
    QSharedPointer<WidgetState> state = _widgetStates.value(widget);
    if (state || !create)
        return state;
    state = QSharedPointer<WidgetState>::create(widget);
    _widgetStates.insert(widget, state);
    // Connected only when the state is made, so once per widget. The state holds a bare pointer
    // and must leave the map with its widget, or a later apply() would use a dead one.
    connect(widget, &QObject::destroyed, this, &StateManager::widgetDestroyed);
    return state;
}

QSharedPointer<LayoutState> StateManager::stateForLayout(QLayout* layout, bool create)
{
    QSharedPointer<LayoutState> state = _layoutStates.value(layout);
    if (state || !create)
        return state;
    state = QSharedPointer<LayoutState>::create(layout);
    _layoutStates.insert(layout, state);
    connect(layout, &QObject::destroyed, this, &StateManager::layoutDestroyed);
    return state;
}

void StateManager::widgetDestroyed(QObject* object)
{
    removeKey(_widgetStates, object);
}

void StateManager::layoutDestroyed(QObject* object)
{
    removeKey(_layoutStates, object);
}

} // namespace Pelloro
} // namespace Vantrell
