/*
 * Turns live widgets into a flat JSON array, reads such an array from a file and reports where two
 * of them differ. widgetTree hands the root to addWidget, which appends one entry and then calls
 * itself for the child widgets. Layouts nest inside their widget's entry, with layoutEntry and
 * itemEntry calling each other for layouts within layouts. The comparison goes by position, so the
 * order of the walk is part of the result.
 */
#include "WidgetTree.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QGridLayout>
#include <QLayout>
#include <QSpacerItem>
#include <QVariant>
#include <QWidget>

namespace PelloroTest {

namespace {

// Unnamed objects go by their class, so two unnamed siblings of one class cannot be told apart by
// this name.
QString nameOf(const QObject* object)
{
    if (!object)
        return QString();
    return object->objectName().isEmpty() ? QString::fromLatin1(object->metaObject()->className())
                                          : object->objectName();
}

void insertText(QJsonObject& entry, const char* key, const QString& text)
{
    if (!text.isEmpty())
        entry.insert(QString::fromLatin1(key), text);
}

QJsonObject layoutEntry(const QLayout* layout, bool withItems);

QJsonObject itemEntry(const QLayout* layout, int index)
{
    QLayoutItem* item = layout->itemAt(index);
    QJsonObject entry;
    // A widget is only named here; its details stand in its own entry, written by addWidget.
    if (item->widget())
        entry.insert("widget", nameOf(item->widget()));
    else if (item->layout())
        entry = layoutEntry(item->layout(), true);
    else if (const QSpacerItem* spacer = item->spacerItem())
    {
        const QSizePolicy policy = spacer->sizePolicy();
        // Policies are stored as Qt's enum numbers: a 40x20 spacer, Expanding across and Minimum
        // down, gives [40,20,7,1].
        entry.insert("spacer", QJsonArray{spacer->sizeHint().width(), spacer->sizeHint().height(),
                                          int(policy.horizontalPolicy()), int(policy.verticalPolicy())});
    }
    if (item->alignment())
        entry.insert("alignment", int(item->alignment()));
    if (const QGridLayout* grid = qobject_cast<const QGridLayout*>(layout))
    {
        int row, column, rowSpan, columnSpan;
        // The grid knows the cell, not the item, which is why the index is passed along with the
        // layout.
        grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
        entry.insert("cell", QJsonArray{row, column, rowSpan, columnSpan});
    }
    return entry;
}

QJsonObject layoutEntry(const QLayout* layout, bool withItems)
{
    const QMargins margins = layout->contentsMargins();
    QJsonObject entry;
    entry.insert("class", QString::fromLatin1(layout->metaObject()->className()));
    entry.insert("margins", QJsonArray{margins.left(), margins.top(), margins.right(), margins.bottom()});
    entry.insert("spacing", layout->spacing());
    if (!withItems)
        return entry;
    insertText(entry, "objectName", layout->objectName());
    // QGridLayout::spacing() returns -1 when its two spacings differ, so both are recorded.
    if (const QGridLayout* grid = qobject_cast<const QGridLayout*>(layout))
        entry.insert("gridSpacing", QJsonArray{grid->horizontalSpacing(), grid->verticalSpacing()});
    QJsonArray items;
    for (int i = 0; i < layout->count(); ++i)
        items.append(itemEntry(layout, i));
    entry.insert("items", items);
    return entry;
}

void addWidget(QJsonArray& tree, const QWidget* widget, bool isRoot, const WidgetTreeOptions& options)
{
    QJsonObject entry;
    entry.insert("class", QString::fromLatin1(widget->metaObject()->className()));
    insertText(entry, "objectName", widget->objectName());
    if (!isRoot)
        entry.insert("parent", nameOf(widget->parentWidget()));
    if (options.geometry)
    {
        const QRect g = widget->geometry();
        entry.insert("geometry", QJsonArray{g.x(), g.y(), g.width(), g.height()});
    }
    if (widget->layout())
        entry.insert("layout", layoutEntry(widget->layout(), options.layoutItems));
    insertText(entry, "styleSheet", widget->styleSheet());
    // Reading the property by name serves labels, buttons and others without casts. A widget
    // without it yields an invalid variant, which the type check skips.
    const QVariant text = widget->property("text");
    if (text.type() == QVariant::String)
        insertText(entry, "text", text.toString());
    insertText(entry, "toolTip", widget->toolTip());
    // Appending before the recursion puts a parent ahead of its children.
    tree.append(entry);

    for (const QObject* child : widget->children())
        if (child->isWidgetType())
            addWidget(tree, static_cast<const QWidget*>(child), false, options);
}

} // namespace

QJsonArray widgetTree(const QWidget* root, const WidgetTreeOptions& options)
{
    QJsonArray tree;
    addWidget(tree, root, true, options);
    return tree;
}

// `error` must not be null, and it is left untouched on success: a file holding [] also returns an
// empty array, so only the message tells the two apart.
QJsonArray readJsonArray(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
    {
        *error = "cannot open " + path + ": " + file.errorString();
        return QJsonArray();
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray())
    {
        *error = "not a JSON array: " + path + ": " + parseError.errorString();
        return QJsonArray();
    }
    return document.array();
}

QString compareWidgetTrees(const QJsonArray& expected, const QJsonArray& actual)
{
    QString differences;
    // The longer length is used so that missing and surplus entries are reported too.
    const int count = std::max(expected.size(), actual.size());
    for (int i = 0; i < count; ++i)
    {
        // Past the end of an array a null value stands in: with 3 expected and 2 actual, entry 2
        // shows [null] as actual. One extra widget early on shifts every later entry.
        const QJsonValue e = i < expected.size() ? expected.at(i) : QJsonValue();
        const QJsonValue a = i < actual.size() ? actual.at(i) : QJsonValue();
        if (e == a)
            continue;
        // A QJsonDocument holds an array or an object, not a bare value, hence the one-element
        // arrays around both sides.
        differences += QString("entry %1:\n  expected %2\n  actual   %3\n")
                           .arg(i)
                           .arg(QString::fromUtf8(QJsonDocument(QJsonArray{e}).toJson(QJsonDocument::Compact)))
                           .arg(QString::fromUtf8(QJsonDocument(QJsonArray{a}).toJson(QJsonDocument::Compact)));
    }
    return differences;
}

} // namespace PelloroTest
