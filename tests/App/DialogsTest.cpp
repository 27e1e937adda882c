// The password and troubleshooting dialogs as the user meets them: typed into and answered with
// the keyboard while they run modally.
#include "App/PasswordDialog.h"
#include "App/QtUtils.h"
#include "App/TroubleshootingDialog.h"
#include "QtPrinters.h"
#include "QtWait.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <functional>

using PelloroTest::processUntil;
using Vantrell::Pelloro::PasswordDialog;
using Vantrell::Pelloro::TroubleshootingDialog;

namespace {

// Runs action on the first modal dialog once it is on screen and has the focus.
void whenModalShown(const std::function<void(QWidget*)>& action)
{
    // Must be called before the dialog is run: the timer fires inside the dialog's own event loop,
    // while exec is still blocking the test. The action is copied into the closure because the
    // reference may be to a temporary that is gone by then.
    QTimer::singleShot(0, [action]() {
        QWidget* modal = nullptr;
        processUntil([&]() {
            modal = QApplication::activeModalWidget();
            // Waiting for a focus widget as well matters because the actions send their keys to
            // whatever has the focus.
            return modal && modal->isVisible() && QApplication::focusWidget();
        });
        action(modal);
    });
}

} // namespace

TEST(PasswordDialog, OpensWithTheHiddenFieldFocusedAndReturnAccepts)
{
    PasswordDialog dialog(QString::fromLatin1("Please enter password for Den"), nullptr);
    dialog.setRememberPassword(true);
    EXPECT_TRUE(dialog.rememberPassword());
    // Equal limits fix the height, while the width can still grow from its minimum of 300.
    EXPECT_EQ(dialog.minimumHeight(), dialog.maximumHeight());
    EXPECT_GT(dialog.maximumWidth(), dialog.minimumWidth());
    EXPECT_EQ(dialog.minimumWidth(), 300);
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::Sheet));
    EXPECT_TRUE(dialog.isModal());

    QLineEdit* focused = nullptr;
    QString shown;
    // Starts as the opposite of what is expected, so a true value can only have come from the
    // action.
    bool rememberShown = false;
    // Capturing by reference works because these locals outlive the modal run. The order inside
    // counts: the box and the masked text are read while the dialog is open, and Return comes last
    // because it closes the dialog.
    whenModalShown([&](QWidget* modal) {
        focused = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        rememberShown = modal->findChild<QCheckBox*>()->isChecked();
        QTest::keyClicks(QApplication::focusWidget(), QString::fromLatin1("s3cret"));
        if (focused)
            shown = focused->displayText();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    });
    EXPECT_EQ(Vantrell::Pelloro::execDialog(&dialog), QDialog::Accepted);
    // Stays null if the focus was on something other than a line edit; the assertion protects the
    // dereference that follows.
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused->echoMode(), QLineEdit::Password);
    // The displayed text is masked with one character for each typed one, so it differs from the
    // password but is also six long.
    EXPECT_NE(shown, "s3cret");
    EXPECT_EQ(shown.size(), 6);
    EXPECT_TRUE(rememberShown);
    // The password has to stay readable after the dialog has closed, since callers fetch it only
    // once exec returns.
    EXPECT_EQ(dialog.password(), "s3cret");
    EXPECT_TRUE(dialog.rememberPassword());
}

TEST(PasswordDialog, EscapeRejectsAndTheRememberBoxFollowsTheCaller)
{
    PasswordDialog dialog(QString::fromLatin1("Please enter password for Den"), nullptr);
    dialog.setRememberPassword(false);
    dialog.setPassword(QString::fromLatin1("old"));
    // The opposite of the value set above, so the check below cannot pass unless the action ran.
    bool rememberShown = true;
    whenModalShown([&](QWidget* modal) {
        rememberShown = modal->findChild<QCheckBox*>()->isChecked();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    });
    EXPECT_EQ(Vantrell::Pelloro::execDialog(&dialog), QDialog::Rejected);
    EXPECT_FALSE(rememberShown);
    EXPECT_EQ(dialog.findChild<QCheckBox*>()->text(), "Remember Password");
}

TEST(TroubleshootingDialog, ShowsTheHelpTextAtAFixedWidth)
{
    TroubleshootingDialog dialog(nullptr);
    EXPECT_EQ(dialog.objectName(), "TroubleshootingDialog");
    // Equal minimum and maximum fix the width at 380; the height is fixed too, at whatever value
    // the dialog chose.
    EXPECT_EQ(dialog.minimumWidth(), 380);
    EXPECT_EQ(dialog.maximumWidth(), 380);
    EXPECT_EQ(dialog.minimumHeight(), dialog.maximumHeight());
    EXPECT_GT(dialog.height(), 100);
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::Sheet));

    const QList<QLabel*> labels = dialog.findChildren<QLabel*>();
    // Exactly two labels are needed because the checks index them by position, heading first and
    // help text second.
    ASSERT_EQ(labels.size(), 2);
    EXPECT_EQ(labels[0]->text(), "Troubleshooting");
    const QStringList lines = labels[1]->text().split('\n');
    // Thirteen lines, compared whole and in order. Two of the paragraphs are written as adjacent
    // literals that the compiler joins into one string, so a comma added between the halves would
    // make an extra entry and fail the comparison.
    const QStringList expected = {
        "<html>",
        "<head/>",
        "<body>",
        "<style>",
        "p.indent { margin-left: 10px; }",
        "</style>",
        "<p>Sometimes AirPlay and GoogleCast devices can be acting up. Here are few things to try: </p>",
        "<p class=\"indent\">Make sure that device is connected to same wireless network as your computer. </p>",
        "<p class=\"indent\">Tip for ChromeCast if you have dual band router: You'll usually get best performance when "
        "your computer is on 5.4Ghz network, even though ChromeCast only supports 2.4Ghz WiFi.</p>",
        "<p class=\"indent\">If sleeping, wake up Apple TV using the remote. Sometimes Apple TV doesn't wake up on "
        "network request. </p>",
        "<p class=\"indent\">Restart Apple TV and if that makes no difference, restart the router as well.</p>",
        "</body>",
        "</html>",
    };
    EXPECT_EQ(lines, expected);
    // The format is set explicitly, so showing the markup as rich text does not rest on Qt's guess
    // from the content.
    EXPECT_EQ(labels[1]->textFormat(), Qt::RichText);
    EXPECT_TRUE(labels[1]->wordWrap());
    EXPECT_TRUE(labels[1]->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));

    // Queued before exec() for the same reason as in the password tests. The key goes to the
    // focused widget, so the dialog passed in is not needed, and Return alone must be enough to
    // accept.
    whenModalShown([](QWidget*) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return); });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
}
