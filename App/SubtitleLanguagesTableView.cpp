/*
 * Lets the base view scroll to an index, then puts the horizontal scroll bar back where it was.
 */
#include "App/SubtitleLanguagesTableView.h"

#include <QScrollBar>

SubtitleLanguagesTableView::SubtitleLanguagesTableView(QWidget* parent)
    : QTableView(parent)
{
}

void SubtitleLanguagesTableView::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    const int horizontal = horizontalScrollBar()->value();
    QTableView::scrollTo(index, hint);
    horizontalScrollBar()->setValue(horizontal);
}
