// Dumps a widget tree as JSON for comparison with golden files written by hand: one object per
// widget, in pre-order, with its class, object name, parent, geometry, layout margins and
// spacing, style sheet, text and tool tip. Empty texts and absent layouts are left out.
#pragma once

#include <QJsonArray>
#include <QString>

class QWidget;

namespace PelloroTest {

struct WidgetTreeOptions
{
    bool geometry = true; // off where sizes depend on the fonts installed
    // Each layout's items in order: widgets by name, nested layouts, spacers and grid cells.
    bool layoutItems = false;
};

QJsonArray widgetTree(const QWidget* root, const WidgetTreeOptions& options = WidgetTreeOptions());

// The file's JSON array; an empty array and a message in `error` when it cannot be read.
QJsonArray readJsonArray(const QString& path, QString* error);

// Empty when equal; else says, per entry, what differs.
QString compareWidgetTrees(const QJsonArray& expected, const QJsonArray& actual);

} // namespace PelloroTest
