// Qt reads the style sheets we print: every printed sheet of the parser's table goes on a
// widget, which is then polished, and Qt must not complain that it cannot parse it.
#include "../Server/Subtitles/StyleSheetCases.h"
#include "Server/Subtitles/StyleSheet.h"
#include "StyleSheetComplaints.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(StyleSheetWidget, QtParsesEveryPrintedSheet)
{
    PelloroTest::StyleSheetComplaints complaints;
    for (const StyleSheetTest::ParseCase& c : StyleSheetTest::parseCases())
    {
        if (!c.qtReadsIt)
            continue;
        Vantrell::Halvern::Subtitles::StyleSheet sheet;
        sheet.parse(c.text);
        const QString printed = QString::fromStdString(sheet.toString().str());

        QWidget window;
        QVBoxLayout* layout = new QVBoxLayout(&window);
        QPushButton* button = new QPushButton("OK", &window);
        button->setObjectName("ok");
        layout->addWidget(button);
        layout->addWidget(new QLabel("Label", &window));
        window.setStyleSheet(printed);
        window.ensurePolished();
        for (QWidget* child : window.findChildren<QWidget*>())
        {
            child->ensurePolished();
            child->style()->polish(child);
        }
        window.show();
        QApplication::processEvents();
        EXPECT_EQ(complaints.take(), std::vector<std::string>()) << c.what << ":\n" << printed.toStdString();
    }
}
