// "Search Online" in the Subtitles section against the fake subtitle service in Python: the
// search dialog opens modally over the section's window, and the subtitle it downloads is the
// section's choice afterwards. The item is analysed on the environment's own loop; the search
// then answers on a QMainLoop, which replaces that loop for the rest of the program: one test
// per program.
#include "App/FindSubtitlesDialog.h"
#include "App/SettingsCategoryContainer.h"
#include "App/SubtitleSettings.h"
#include "Common/ItemAnalysisEnvironment.h"
#include "Common/PlaybackSettings.h"
#include "Server/Core/InfoUtil.h"
#include "XMLRPCTestSupport.h"
#include "support/EngineFolders.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

#include <gtest/gtest.h>

#include <string>

using namespace Vantrell::Pelloro;

namespace PelloroTest {

namespace {

std::string audioOnly()
{
    return makeMedia("audio.m4a", "-f lavfi -i sine=duration=1 -c:a aac");
}

// The variable exists only so that its initialiser registers the environment before main runs.
// GoogleTest takes ownership of the pointer, so nothing here may delete it.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ItemAnalysisEnvironment(audioOnly));

} // namespace

TEST(SettingsSearchOnline, OpensTheSearchModallyOverTheWindowAndSelectsTheDownload)
{
    TempDir folder;
    useEngineFolders(folder.path(), folder.path());
    const std::string media = makeMedia("Film.2010.mkv", "-f lavfi -i testsrc=size=160x120:rate=5:duration=1 "
                                                         "-c:v libx264 -preset ultrafast -pix_fmt yuv420p");
    const PlayQueueItem::Ptr item = analysedItem(media);
    ASSERT_TRUE(item->mediaInfo());

    InstalledMainLoop loop;
    const std::string original = folder.file("original.srt");
    // The file is written as CP1251 with CRLF line ends, so its Cyrillic bytes are not valid
    // UTF-8. The shell reaches "echo ok" only if iconv, the last command of the pipe, succeeds;
    // comparing the output with "ok" therefore catches a failed conversion.
    ASSERT_EQ(runCommand("printf '1\\r\\n00:00:01,000 --> 00:00:02,500\\r\\nПривет\\r\\n' | iconv -f UTF-8 -t CP1251 > " +
                         shellQuote(original) + " && echo ok")
                  .output,
              "ok\n");
    FakeXMLRPCService service({"subtitles", "normal", original});
    ASSERT_GT(service.port(), 0);
    Vantrell::Halvern::Core::InfoUtil& info = Vantrell::Halvern::Core::InfoUtil::instance();
    // InfoUtil is a process-wide instance, so host and port have to point at the fake before the
    // search starts. The port is known only once the service is up.
    info.setSubtitleServiceHost("127.0.0.1");
    info.setSubtitleServicePort(service.port());
    info.setSubtitleServiceWebHost("subtitles.example");

    QWidget window;
    auto* container = new SettingsCategoryContainer(&window);
    auto* body = new SubtitleSettings(container);
    container->addContentWidget(body);
    body->currentItemChanged(item);
    window.show();

    // Inside the dialog's own event loop: once it lists, download the first row.
    QPointer<FindSubtitlesDialog> seen;
    // These locals keep what the timer sees, because the dialog is expected to be gone by the time
    // the checks run.
    QWidget* parent = nullptr;
    bool modal = false;
    QTimer driver;
    QElapsedTimer clock;
    clock.start();
    bool gaveUp = false;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<FindSubtitlesDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        if (clock.hasExpired(60000))
        {
            // Rejecting ends the dialog's modal loop, so a search that lists nothing becomes a
            // failed check below instead of a hang.
            gaveUp = true;
            dialog->reject();
            return;
        }
        if (!seen)
        {
            seen = dialog;
            parent = dialog->parentWidget();
            modal = dialog->isModal();
        }
        auto* label = dialog->findChild<QLabel*>("label");
        auto* table = dialog->findChild<QTableView*>("tableView");
        QPushButton* download = dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok);
        if (label->text() != "Found Subtitles" || table->model()->rowCount() == 0 || !download->isVisible())
            return;
        // Selecting and clicking take separate ticks: one tick makes row 0 current, and a later
        // one, 50 ms or more on, clicks once the selection has enabled the button.
        if (!download->isEnabled())
            table->setCurrentIndex(table->model()->index(0, 0));
        else
            download->click();
    });
    // The timer must already run when "Search Online" is chosen, since the dialog's nested loop
    // holds up that call and only timer ticks can operate the dialog.
    driver.start(50);

    QComboBox* header = container->headerComboBox();
    ASSERT_TRUE(header->isEnabled());
    header->setCurrentText("Search Online");
    driver.stop();

    // With no dialog seen, parent is still null and the test stops here. That matters for the seen
    // check below, as a QPointer is null both when never set and after its object is destroyed.
    ASSERT_EQ(parent, &window) << "no search dialog over the window";
    EXPECT_FALSE(gaveUp) << "the search listed nothing within a minute";
    EXPECT_TRUE(seen.isNull()) << "the dialog outlived its run";
    EXPECT_TRUE(modal);
    EXPECT_EQ(header->currentText(), "English (srt)");
    EXPECT_TRUE(body->isEnabled());
    std::string call;
    EXPECT_TRUE(service.nextLine("CALL DownloadSubtitles ", call));
}

} // namespace PelloroTest
