// How the main window answers what other components tell it: errors joining one box, the help
// behind it, the password prompt, missing codecs reported from engine threads and from its own
// thread, and transcoding errors. Dialogs are answered from inside their own event loops.
#include "App/MainWindow.h"
#include "MainWindowTestSupport.h"
#include "ModalDriver.h"
#include "QtPrinters.h"

#include "Server/Transcoding/CodecUtil.h"
#include "Server/Transcoding/TranscodingErrorBus.h"
#include "support/TempDir.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

using namespace Vantrell::Pelloro;
using Vantrell::Halvern::Transcoding::CodecUtil;
using Vantrell::Halvern::Transcoding::TranscodingErrorBus;
using PelloroTest::ModalDriver;
using PelloroTest::processUntil;
using PelloroTest::ShownMainWindow;
using PelloroTest::TempDir;

namespace {

PlaybackControl::Error error(const char* text)
{
    return PlaybackControl::Error(text);
}

QStringList buttonTexts(QMessageBox* box)
{
    QStringList texts;
    for (QAbstractButton* button : box->buttons())
        texts.append(button->text());
    return texts;
}

QAbstractButton* buttonNamed(QMessageBox* box, const QString& text)
{
    for (QAbstractButton* button : box->buttons())
    {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

class MainWindowNotifications : public ::testing::Test
{
protected:
    MainWindow* window() const { return _shown.window.get(); }
    PlayQueue::Ptr queue() const { return window()->playQueue(); }

    // Stopping without a receiver opens the receiver menu.
    PelloroTest::PopupCloser _closer;
    ShownMainWindow _shown;
};

} // namespace

TEST_F(MainWindowNotifications, ErrorsWhileTheBoxIsOpenJoinItOnce)
{
    QStringList texts;
    QString title;
    QStringList buttons;
    bool sheet = false;
    ModalDriver<QMessageBox> driver([&](QMessageBox* box) {
        title = box->windowTitle();
        buttons = buttonTexts(box);
        sheet = box->windowType() == Qt::Sheet;
        texts.append(box->text());
        if (driver.seen == 1)
        {
            // Told while the box is open: a new text joins it, a repeated one does not.
            window()->onError(queue(), error("e2"));
            window()->onError(queue(), error("e1"));
            window()->onError(queue(), error("e2"));
            texts.append(box->text());
        }
        box->button(QMessageBox::Ok)->click();
    });
    window()->onError(queue(), error("e1"));
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(buttons, QStringList({"OK", "Help"}));
    EXPECT_TRUE(sheet);
    EXPECT_EQ(texts, QStringList({"e1", "e1\n\ne2"}));

    // Once the box is gone the same text is shown again, alone.
    window()->onError(queue(), error("e1"));
    EXPECT_EQ(driver.seen, 2);
    EXPECT_EQ(texts.last(), "e1");

    // The engine's missing-codec errors, in any letter case, open no box.
    for (const char* text :
         {"Pelloro is missing codec H.264", "PELLORO IS MISSING CODEC", "x pelloro is MISSING codec"})
        window()->onError(queue(), error(text));
    EXPECT_EQ(driver.seen, 2);
}

TEST_F(MainWindowNotifications, HelpInTheErrorBoxOpensTheHelp)
{
    QStringList order;
    ModalDriver<QDialog> driver([&](QDialog* dialog) {
        order.append(dialog->objectName().isEmpty() ? dialog->windowTitle() : dialog->objectName());
        if (QMessageBox* box = qobject_cast<QMessageBox*>(dialog))
            box->button(QMessageBox::Help)->click();
        else
            dialog->reject();
    });
    window()->onError(queue(), error("The receiver refused the stream."));
    EXPECT_EQ(order, QStringList({"Error", "TroubleshootingDialog"}));
}

TEST_F(MainWindowNotifications, PasswordPromptWithoutReceiverNamesAppleTV)
{
    ASSERT_FALSE(queue()->device());
    for (const bool persistent : {true, false})
    {
        QString title;
        QStringList labels;
        bool remembered = !persistent;
        ModalDriver<QDialog> driver([&](QDialog* dialog) {
            title = dialog->windowTitle();
            for (QLabel* label : dialog->findChildren<QLabel*>())
                labels.append(label->text());
            remembered = dialog->findChild<QCheckBox*>()->isChecked();
            dialog->reject();
        });
        window()->onInvalidPassword(queue(), persistent);
        EXPECT_EQ(driver.seen, 1);
        EXPECT_EQ(title, "Password Required");
        EXPECT_TRUE(labels.contains("Please enter password for Apple TV")) << labels.join("|").toStdString();
        EXPECT_EQ(remembered, persistent);
    }
}

namespace {

// A recording xdg-open first on PATH, where Qt looks for the browser to open web pages with.
class RecordingXdgOpen
{
public:
    RecordingXdgOpen()
    {
        const std::string script = _dir.file("xdg-open");
        QFile file(QString::fromStdString(script));
        file.open(QIODevice::WriteOnly);
        file.write(("#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + record() + "'\n").c_str());
        file.close();
        file.setPermissions(file.permissions() | QFile::ExeOwner);
        const char* path = std::getenv("PATH");
        _savedPath = path ? path : "";
        setenv("PATH", (_dir.path() + ":" + _savedPath).c_str(), 1);
    }

    ~RecordingXdgOpen() { setenv("PATH", _savedPath.c_str(), 1); }

    std::string record() const { return _dir.file("opened"); }

    QString opened() const
    {
        QFile file(QString::fromStdString(record()));
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }

private:
    TempDir _dir;
    std::string _savedPath;
};

// Reports the codec from a thread of its own, as the engine's pipelines do; returns whether the
// report returned within the limit.
bool reportFromWorker(const char* codec, std::chrono::milliseconds limit)
{
    std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([codec, done]() {
        CodecUtil::instance()->reportMissingCodec(codec);
        done->set_value();
    }).detach();
    return returned.wait_for(limit) == std::future_status::ready;
}

} // namespace

TEST_F(MainWindowNotifications, MissingCodecFromAWorkerShowsOopsAndOpensTheDownloadPage)
{
    RecordingXdgOpen xdgOpen;
    QString title;
    QString text;
    QStringList buttons;
    Qt::TextFormat format = Qt::AutoText;
    QString styleSheet;
    Qt::WindowType type = Qt::Widget;
    bool errorShown = true;
    ModalDriver<QMessageBox> driver([&](QMessageBox* box) {
        title = box->windowTitle();
        text = box->text();
        buttons = buttonTexts(box);
        format = box->textFormat();
        styleSheet = box->styleSheet();
        type = box->windowType();
        // While the dialog is open errors show nothing.
        window()->onError(queue(), error("The receiver refused the stream."));
        errorShown = QApplication::activeModalWidget() != box;
        buttonNamed(box, "Open in Browser")->click();
    });
    ASSERT_TRUE(reportFromWorker("H.265 / HEVC <Main>", std::chrono::milliseconds(1000)));
    ASSERT_TRUE(processUntil([&]() { return driver.seen == 1 && !QApplication::activeModalWidget(); }));
    EXPECT_EQ(title, "Oops!");
    EXPECT_EQ(text, "<p>You system seems to be <b>missing codec H.265&nbsp;/&nbsp;HEVC&nbsp;&lt;Main&gt;</b>.</p> "
                    "<p>Without this codec present the file can't be played. You can install <b>VLC</b> "
                    "(<code>sudo apt install vlc-plugin-base</code>) to get support for additional codecs.</p>");
    EXPECT_EQ(buttons, QStringList({"Continue", "Open in Browser"}));
    EXPECT_EQ(format, Qt::RichText);
    EXPECT_EQ(styleSheet, "QLabel { font-weight: normal; }");
    EXPECT_EQ(type, Qt::Dialog); // an ordinary dialog, not a sheet
    EXPECT_FALSE(errorShown);
    EXPECT_TRUE(processUntil([&]() { return !xdgOpen.opened().isEmpty(); }, 10000));
    EXPECT_EQ(xdgOpen.opened(), "https://www.videolan.org/vlc/download-debian.html\n");
}

TEST_F(MainWindowNotifications, MissingCodecReportsNeverWaitForTheDialog)
{
    RecordingXdgOpen xdgOpen;
    bool secondReturned = false;
    ModalDriver<QMessageBox> driver([&](QMessageBox* box) {
        // Another pipeline reports meanwhile: it does not wait for the user, and once its
        // turn has come on this thread it has opened nothing more.
        secondReturned = reportFromWorker("AC-3", std::chrono::milliseconds(1000));
        QCoreApplication::processEvents();
        QTest::keyClick(box, Qt::Key_Escape);
    });
    // On the main thread the report returns before the dialog opens.
    CodecUtil::instance()->reportMissingCodec("DTS");
    EXPECT_EQ(driver.seen, 0);
    EXPECT_FALSE(QApplication::activeModalWidget());
    ASSERT_TRUE(processUntil([&]() { return driver.seen == 1 && !QApplication::activeModalWidget(); }));
    EXPECT_TRUE(secondReturned);
    QCoreApplication::processEvents();
    EXPECT_EQ(driver.seen, 1);
    EXPECT_FALSE(QApplication::activeModalWidget());
    // Escape is "Continue": no page opened.
    EXPECT_TRUE(xdgOpen.opened().isEmpty()) << xdgOpen.opened().toStdString();
}

TEST_F(MainWindowNotifications, TranscodingErrorOpensTheTranscodingLog)
{
    QWidget* logs = _shown.child<QWidget>("logsContainer");
    QTabWidget* tabs = _shown.child<QTabWidget>("logsTab");
    ASSERT_FALSE(logs->isVisible());
    ASSERT_GE(tabs->count(), 2);
    tabs->setCurrentIndex(0);
    std::thread([]() { TranscodingErrorBus::instance()->postTranscodingError("Internal data stream error."); }).join();
    EXPECT_TRUE(processUntil([&]() { return logs->isVisible(); }, 10000));
    EXPECT_EQ(tabs->currentIndex(), 1);
    EXPECT_EQ(tabs->tabText(1), "Transcoding");
    EXPECT_FALSE(QApplication::activeModalWidget());
}
