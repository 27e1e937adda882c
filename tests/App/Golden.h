// Expected sheets and widget dumps, written by hand, in tests/App/golden.
#pragma once

#include "support/TreePaths.h"

#include <QFile>
#include <QString>

namespace PelloroTest {

inline QString goldenPath(const QString& name)
{
    return QString::fromStdString(sourcePath("tests/App/golden")) + "/" + name;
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
