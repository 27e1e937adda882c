// The adjustment editor driven by clicks: the label, the bounds, the quantisation to steps and
// the one late valueChanged after a burst of clicks.
#include "App/AdjustmentEditor.h"

#include "Golden.h"
#include "QtPrinters.h"
#include "WidgetTree.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QSignalSpy>
#include <QToolButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

using Vantrell::Pelloro::AdjustmentEditor;

namespace {

// Matches the button's whole text and returns null when none has it, so callers check before they
// dereference.
QToolButton* button(AdjustmentEditor& editor, const char* text)
{
    for (QToolButton* b : editor.findChildren<QToolButton*>())
        if (b->text() == QLatin1String(text))
            return b;
    return nullptr;
}

// A missing label gives a placeholder text, so the comparison in the test fails readably instead
// of crashing on null.
QString label(AdjustmentEditor& editor)
{
    QLabel* l = editor.findChild<QLabel*>();
    return l ? l->text() : QString("(no label)");
}

// A failed ASSERT in here leaves only this helper: the calling test carries on with its next line.
void click(AdjustmentEditor& editor, const char* text, int times)
{
    QToolButton* b = button(editor, text);
    ASSERT_NE(b, nullptr) << text;
    for (int i = 0; i < times; ++i)
        QTest::mouseClick(b, Qt::LeftButton);
}

// Coarse timers may fire up to 5 % early.
const qint64 EARLIEST_NOTIFY_MS = 940;
// Only an upper limit: the wait ends as soon as the signal arrives, so a passing test doesn't take
// this long.
const int SIGNAL_WAIT_MS = 10000;

} // namespace

TEST(AdjustmentEditor, IsBuiltAsTheFormSays)
{
    AdjustmentEditor editor;
    QString error;
    const QJsonArray expected = PelloroTest::readJsonArray(PelloroTest::goldenPath("adjustment-editor.json"), &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    PelloroTest::WidgetTreeOptions options;
    options.geometry = false;
    const QString differences = PelloroTest::compareWidgetTrees(expected, PelloroTest::widgetTree(&editor, options));
    EXPECT_TRUE(differences.isEmpty()) << differences.toStdString();

    // The two buttons are squares of one size, also after the editor's own sheet has changed
    // their hints.
    editor.show();
    // Lets the events that showing the editor has posted run before the sizes are read.
    QApplication::processEvents();
    QToolButton* minus = button(editor, "-");
    QToolButton* plus = button(editor, "+");
    ASSERT_TRUE(minus && plus);
    EXPECT_EQ(minus->minimumWidth(), minus->minimumHeight());
    EXPECT_EQ(minus->minimumSize(), plus->minimumSize());
    EXPECT_GE(minus->minimumWidth(), std::max(plus->sizeHint().height(), plus->sizeHint().width()));
}

TEST(AdjustmentEditor, ShowsTheValueInSeconds)
{
    struct Case
    {
        float step;
        float value;
        const char* text;
    };
    // The last is cut to zero from below: it shows no sign.
    const Case cases[] = {
        {0.05f, 1.5f, "+1.50 sec."}, {0.05f, 0, "  0.00 sec."}, {0.05f, -0.25f, "-0.25 sec."}, {0.1f, -0.05f, "  0.00 sec."}};
    for (const Case& c : cases)
    {
        AdjustmentEditor editor;
        editor.setStepSize(c.step);
        editor.setValue(c.value, false);
        EXPECT_EQ(label(editor), QString(c.text)) << c.value;
    }
}

TEST(AdjustmentEditor, QuantisesToWholeStepsTowardZero)
{
    struct Case
    {
        float step;
        float value;
        float stored;
    };
    // A value is cut to whole steps: 1.3 / 0.25 is 5.2, so 5 steps give 1.25. 2.1f / 0.1f comes
    // out just under 21 in floating point, so a bare cut would store 2.0; 2.1 and 59.9 guard
    // against that. 61 and -75 stop at the default bounds of 60 and -60, and a step of 0 leaves
    // the value as it is.
    const Case cases[] = {
        {0.1f, 0.17f, 0.1f}, {0.1f, -0.17f, -0.1f}, {0.1f, 2.1f, 2.1f}, {0.1f, 59.9f, 59.9f},
        {0.1f, 61, 60},      {0.1f, -75, -60},      {0, 0.17f, 0.17f},  {0.25f, 1.3f, 1.25f},
    };
    for (const Case& c : cases)
    {
        AdjustmentEditor editor;
        editor.setStepSize(c.step);
        editor.setValue(c.value, false);
        EXPECT_FLOAT_EQ(editor.value(), c.stored) << "step " << c.step << ", value " << c.value;
    }
}

// Relies on the default step of 0.1: 21 clicks make 2.10. The 42 clicks back cross zero, and the
// last 21 must land on it again, so no click may get lost to rounding on the way.
TEST(AdjustmentEditor, PlusAdvancesPastTwoSeconds)
{
    AdjustmentEditor editor;
    click(editor, "+", 21);
    EXPECT_EQ(label(editor), QString("+2.10 sec."));
    click(editor, "-", 42);
    EXPECT_EQ(label(editor), QString("-2.10 sec."));
    click(editor, "+", 21);
    EXPECT_EQ(label(editor), QString("  0.00 sec."));
}

TEST(AdjustmentEditor, ClicksPastTheBoundReportTheBoundOnceASecondLater)
{
    AdjustmentEditor editor;
    editor.setStepSize(1);
    QSignalSpy spy(&editor, &AdjustmentEditor::valueChanged);
    // One click more than the 60 steps to the bound; the last one must not move the value.
    click(editor, "+", 61);
    QElapsedTimer sinceLastClick;
    sinceLastClick.start();
    EXPECT_EQ(label(editor), QString("+60.00 sec."));
    EXPECT_EQ(spy.count(), 0);

    ASSERT_TRUE(spy.wait(SIGNAL_WAIT_MS));
    EXPECT_GE(sinceLastClick.elapsed(), EARLIEST_NOTIFY_MS);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_FLOAT_EQ(spy.at(0).at(0).toFloat(), 60);
}

TEST(AdjustmentEditor, ABurstOfClicksGivesOneSignal)
{
    AdjustmentEditor editor;
    QSignalSpy spy(&editor, &AdjustmentEditor::valueChanged);
    click(editor, "+", 10);
    QElapsedTimer sinceLastClick;
    sinceLastClick.start();

    ASSERT_TRUE(spy.wait(SIGNAL_WAIT_MS));
    EXPECT_GE(sinceLastClick.elapsed(), EARLIEST_NOTIFY_MS);
    // Ten steps of 0.1 needn't add up to exactly 1.0 in floats, hence the tolerance.
    EXPECT_NEAR(spy.at(0).at(0).toFloat(), 1.0, 1e-5);
    // Keeps the event loop running a little longer, so that a second signal from an earlier click
    // of the burst would show up.
    EXPECT_FALSE(spy.wait(300));
    EXPECT_EQ(spy.count(), 1);
}

TEST(AdjustmentEditor, SetValueNotifiesLaterAndBoundsNever)
{
    AdjustmentEditor editor;
    QSignalSpy spy(&editor, &AdjustmentEditor::valueChanged);
    editor.setValue(61, true);
    EXPECT_EQ(label(editor), QString("+60.00 sec."));
    ASSERT_TRUE(spy.wait(SIGNAL_WAIT_MS));
    EXPECT_FLOAT_EQ(spy.at(0).at(0).toFloat(), 60);

    // Drops the first notification, so that the final wait concerns only the silent changes below.
    spy.clear();
    editor.setValue(0, false);
    editor.setMin(5);
    EXPECT_FLOAT_EQ(editor.value(), 5);
    EXPECT_EQ(label(editor), QString("+5.00 sec."));
    // The maximum now lies below the minimum of 5, and the bound set last wins: the value goes
    // down to 4.
    editor.setMax(4);
    EXPECT_FLOAT_EQ(editor.value(), 4);
    // Waits longer than the one-second delay, so a notification started by either bound would be
    // caught.
    EXPECT_FALSE(spy.wait(1500));
}
