// Expected sheets and widget dumps, written by hand, in tests/App/golden.
#pragma once

#include <QFile>
#include <QString>

namespace PelloroTest {

inline QString goldenPath(const QString& name)
{
    return QString::fromLatin1(PELLORO_GOLDEN_DIR) + "/" + name;
}

// The file's text; empty when it cannot be read.
inline QString goldenText(const QString& name)
{
    QFile file(goldenPath(name));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

} // namespace PelloroTest
