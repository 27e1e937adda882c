// How GoogleTest prints Qt values in failure messages (found by argument-dependent lookup).
#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <ostream>

// Prints strings in quotes, which makes empty text and stray spaces visible, and geometry as bare
// numbers. The overloads stand in the global namespace because the lookup searches the namespace
// of Qt's types.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QSize& size, std::ostream* out)
{
    *out << size.width() << "x" << size.height();
}

// QRect(1, 2, 30, 40) prints as (1,2 30x40).
inline void PrintTo(const QRect& rect, std::ostream* out)
{
    *out << "(" << rect.x() << "," << rect.y() << " " << rect.width() << "x" << rect.height() << ")";
}

inline void PrintTo(const QMargins& margins, std::ostream* out)
{
    *out << "(" << margins.left() << "," << margins.top() << "," << margins.right() << "," << margins.bottom() << ")";
}

inline void PrintTo(const QPoint& point, std::ostream* out)
{
    *out << "(" << point.x() << "," << point.y() << ")";
}
