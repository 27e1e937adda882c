// The settings panel beside the play queue: its sections and thumbnail, the three bodies over
// real playback settings (a "Playback.prefs" of their own that Python's json module reads),
// the subtitle encoding dialog and the thumbnail's frame requests, through a fake snapshot and
// once through the real one. Items are analysed on a loop of their own and used here once
// their analysis has ended.
#include "App/AudioSettings.h"
#include "App/BusyIndicator.h"
#include "App/EncodingDialog.h"
#include "App/QMainLoop.h"
#include "App/SettingsCategoryContainer.h"
#include "App/SettingsCategoryContent.h"
#include "App/SettingsCategoryHeader.h"
#include "App/SettingsFrame.h"
#include "App/SubtitleSettings.h"
#include "App/ThumbnailView.h"
#include "App/VideoSettings.h"
#include "App/AdjustmentEditor.h"
#include "App/ToolButton.h"
#include "Common/ItemAnalysisEnvironment.h"
#include "Common/StoredPreference.h"
#include "Common/PlaybackSettings.h"
#include "Server/Subtitles/AttributedTextBuffer.h"
#include "Server/Transcoding/SubtitleFileLoader.h"
#include "Server/Transcoding/TranscodingPreferencesHolder.h"
#include "Server/Transcoding/TranscodingPreferencesImpl.h"
#include "ModalDriver.h"
#include "QtWait.h"
#include "support/Command.h"
#include "support/EngineFolders.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGraphicsPixmapItem>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Subtitles::attributedTextFromBuffer;
using Vantrell::Halvern::Subtitles::SubtitleData;
using Vantrell::Halvern::Transcoding::Image;
using Vantrell::Halvern::Transcoding::SubtitleFileLoader;
using Vantrell::Halvern::Transcoding::TranscodingPreferencesHolder;
using Vantrell::Halvern::Transcoding::TranscodingPreferencesImpl;
using Vantrell::Halvern::Transcoding::VideoSnapshot;
using namespace Vantrell::Pelloro;

namespace PelloroTest {

namespace {

// Small and short, with sound: what most tests need.
std::string clip(const std::string& name, const std::string& size = "320x240", const std::string& extra = "")
{
    // The extra text is pasted between the inputs and the codec options with no separator, so a
    // caller that passes one must end it with a space.
    return makeMedia(name, "-f lavfi -i testsrc=size=" + size + ":rate=5:duration=1 -f lavfi -i sine=duration=1 " +
                               extra + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest");
}

std::string audioOnly()
{
    return makeMedia("audio.m4a", "-f lavfi -i sine=duration=1 -c:a aac");
}

// GoogleTest takes ownership of the environment, so nothing here deletes it. The variable exists
// only so that the registration runs during static initialisation, before the tests start.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ItemAnalysisEnvironment(audioOnly));

PlayQueueItem::Ptr analysed(const std::string& path)
{
    return analysedItem(path);
}

QToolButton* editorButton(AdjustmentEditor* editor, const char* text)
{
    // The whole text must match, case included, and the first match wins. The caller asserts on
    // the result, since no match gives null.
    for (QToolButton* b : editor->findChildren<QToolButton*>())
        if (b->text() == QLatin1String(text))
            return b;
    return nullptr;
}

QString editorText(AdjustmentEditor* editor)
{
    // Reads the first label found in the editor. Without one the text is empty, so a comparison
    // fails instead of dereferencing null.
    QLabel* l = editor->findChild<QLabel*>();
    return l ? l->text() : QString();
}

QStringList entries(QComboBox* box)
{
    QStringList result;
    for (int i = 0; i < box->count(); ++i)
        result << box->itemText(i);
    return result;
}

// Waits until the run loop has run everything queued so far, such as the Video body's reads of
// the transcoding preferences.
bool drainRunLoop()
{
    // The flag is shared with the queued task because the wait can give up first: a task that runs
    // after this function has returned then still writes to a living flag.
    auto drained = std::make_shared<std::atomic<bool>>(false);
    Vantrell::Foundation::RunLoop::defaultRunLoop().perform([drained] { *drained = true; });
    return processUntil([&] { return drained->load(); });
}

// Settings over a file of their own with a chosen hardware decision, and the engine's folders
// in the test's.
class SettingsPanelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The folders are set before any settings are built, so that whatever the engine writes
        // lands in this test's temporary folder.
        useEngineFolders(folder.path(), folder.path());
        makeSettings(true);
    }

    // Before the transcoding preferences go, so must the reads still queued on them.
    void TearDown() override { EXPECT_TRUE(drainRunLoop()); }

    // Can be called again within a test to change the hardware decision. The preference files stay
    // the same, so values stored before the call are read again afterwards. Whatever was built on
    // the old settings must be gone by then, since both objects are replaced.
    void makeSettings(bool accelerationAvailable)
    {
        // On the first call, from SetUp, there is nothing to drain. Later the old preferences may
        // still have reads queued on the run loop, and these must end before the object is
        // replaced. A failed assertion leaves this helper only; the calling test goes on.
        if (transcoding)
        {
            ASSERT_TRUE(drainRunLoop());
        }
        // The playback settings hold on to the transcoding preferences they were built with, so
        // they go first and are made again last.
        settings.reset();
        // The decision is captured by value because the preferences can call the function after
        // makeSettings has returned.
        transcoding.reset(new TranscodingPreferencesImpl(&holder, [accelerationAvailable] { return accelerationAvailable; },
                                                         true));
        settings.reset(new PlaybackSettings(path, *transcoding));
    }

    // Gives the value as text, so numbers are compared as "17" or "1.5", and a key that is not in
    // the file reads as "absent".
    std::string stored(const std::string& keyPath) { return storedPreference(path, keyPath); }

    std::string itemKey(const PlayQueueItem::Ptr& item, const std::string& key)
    {
        // An item's own value lives under its identifier, while the default for all items has the
        // bare key: "itemSettings/<identifier>/subtitleEncoding" against "subtitleEncoding".
        return "itemSettings/" + item->itemIdentifier().str() + "/" + key;
    }

    // The order of these members matters. The path and the holder are initialised from the folder,
    // so it comes first; destruction runs backwards, so the settings go before the transcoding
    // preferences, these before their holder, and the folder last.
    TempDir folder;
    std::string path = folder.file("Playback.prefs");
    TranscodingPreferencesHolder holder{folder.file("Transcoding.prefs")};
    std::unique_ptr<TranscodingPreferencesImpl> transcoding;
    std::unique_ptr<PlaybackSettings> settings;
};

// ---- Sections and thumbnail

TEST(SettingsSections, HeaderClicksOnlyWhenPressedAndReleasedInsideWithTheLeftButton)
{
    SettingsCategoryContainer container;
    auto* body = new QLabel("body");
    // Gives the content a size hint above zero, so that an expanded section can be told from a
    // collapsed one.
    body->setMinimumHeight(40);
    container.addContentWidget(body);
    container.resize(300, 200);
    container.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&container));
    SettingsCategoryHeader* header = container.header();
    // A section starts collapsed: the content is held shut by a maximum height of 0, and the arrow
    // stays invisible until the pointer enters.
    EXPECT_EQ(container.content()->maximumHeight(), 0);
    EXPECT_EQ(header->arrowOpacity(), 0.0);

    // Enter and leave are sent by hand, so the result does not depend on where the real pointer
    // happens to be.
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(header, &enter);
    EXPECT_EQ(header->arrowOpacity(), 1.0);

    int clicks = 0;
    QObject::connect(header, &SettingsCategoryHeader::clicked, [&clicks] { ++clicks; });
    const QPoint inside = header->rect().center();
    const QPoint outside(header->width() + 20, header->height() + 20);
    // Pressed inside, released outside: no click.
    QTest::mousePress(header, Qt::LeftButton, Qt::NoModifier, inside);
    QTest::mouseMove(header, outside);
    // Built by hand so that the move carries the left button as held down, as a drag out of the
    // header does.
    QMouseEvent moved(QEvent::MouseMove, outside, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(header, &moved);
    QTest::mouseRelease(header, Qt::LeftButton, Qt::NoModifier, outside);
    EXPECT_EQ(clicks, 0);
    // Another button: no click.
    QMouseEvent backIn(QEvent::MouseMove, inside, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    // Brings the pointer back inside with no button held, so that the right click below can fail
    // only because of its button and not because of its place.
    QApplication::sendEvent(header, &backIn);
    QTest::mouseClick(header, Qt::RightButton, Qt::NoModifier, inside);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(container.content()->maximumHeight(), 0);

    QTest::mouseClick(header, Qt::LeftButton, Qt::NoModifier, inside);
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(header->isExpanded());
    // Taken right after the click, as the height the animation has to end at.
    const int hint = container.content()->sizeHint().height();
    // 16777215 is Qt's QWIDGETSIZE_MAX, a widget without a height limit. Once open, the section
    // must have its limit lifted and not left at the hint, or content that grows later would be
    // cut off.
    EXPECT_TRUE(processUntil([&] { return container.content()->maximumHeight() == 16777215; }));
    EXPECT_TRUE(processUntil([&] { return container.content()->height() == hint; })) << container.content()->height();

    QTest::mouseClick(header, Qt::LeftButton, Qt::NoModifier, inside);
    EXPECT_FALSE(header->isExpanded());
    EXPECT_TRUE(processUntil([&] { return container.content()->height() == 0; }));
    // The limit has to be back at 0 as well as the height, otherwise the layout could give the
    // closed section room again.
    EXPECT_EQ(container.content()->maximumHeight(), 0);

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(header, &leave);
    EXPECT_EQ(header->arrowOpacity(), 0.0);
}

TEST(SettingsSections, ThumbnailCentresItsSpinnerAndShrinksItOnLowViews)
{
    ThumbnailView view;
    EXPECT_DOUBLE_EQ(view.aspectRatio(), 16.0 / 7.0);
    // At the default ratio of 16:7 a width of 320 gives 320 * 7 / 16 = 140.
    EXPECT_EQ(view.heightForWidth(320), 140);
    // A negative ratio is not taken over: the view stays at its default.
    view.setAspectRatio(-1.0, false);
    EXPECT_DOUBLE_EQ(view.aspectRatio(), 16.0 / 7.0);
    struct Case
    {
        QSize size;
        // The rows follow one rule: the side is the view's height less 10, at most 60 and at least
        // 0, and the square is centred. For 200 x 40 that is a side of 30 at x = (200 - 30) / 2 =
        // 85 and y = 5; for 200 x 8 nothing is left, which gives an empty rectangle at the centre,
        // (100, 4).
        QRect spinner;
    };
    // At scale 1 (the test screen's).
    const Case cases[] = {
        {QSize(320, 140), QRect(130, 40, 60, 60)},
        {QSize(200, 70), QRect(70, 5, 60, 60)},
        {QSize(200, 40), QRect(85, 5, 30, 30)},
        {QSize(200, 8), QRect(100, 4, 0, 0)},
    };
    for (const Case& c : cases)
    {
        view.resize(c.size);
        // The view is never shown here, and Qt holds back the resize event of a hidden widget, so
        // the layout is asked for directly.
        view.relayout();
        EXPECT_EQ(view.busyIndicator()->geometry(), c.spinner) << c.size.width() << "x" << c.size.height();
    }
}

TEST(SettingsSections, ThumbnailCrossFadesAndCoversTheView)
{
    ThumbnailView view;
    view.resize(320, 140);
    view.show();
    QPixmap red(100, 100);
    red.fill(Qt::red);
    view.setPixmap(red);
    QGraphicsPixmapItem* first = view.pixmapItem();
    ASSERT_TRUE(first);
    // Covers 320 x 140: scaled by 3.2, centred vertically.
    EXPECT_DOUBLE_EQ(first->scale(), 3.2);
    // The scaled picture is 320 high in a view of 140, so it starts at -90 and loses 90 pixels at
    // the top and at the bottom.
    EXPECT_DOUBLE_EQ(first->pos().y(), (140 - 320) * 0.5);
    QPixmap blue(100, 50);
    blue.fill(Qt::blue);
    view.setPixmap(blue);
    // Two items are the border and one picture, so the wait ends once the red picture has faded
    // and left the scene.
    EXPECT_TRUE(processUntil([&] { return view.scene()->items().size() == 2; }));
    view.setPixmap(QPixmap());
    // The view forgets its current picture at once, although the picture stays in the scene until
    // it has faded out.
    EXPECT_EQ(view.pixmapItem(), nullptr);
    EXPECT_TRUE(processUntil([&] { return view.scene()->items().size() == 1; })); // the border alone
}

TEST(SettingsSections, ThumbnailClosedWhileItFadesEndsCleanly)
{
    // A picture fading in over another, and one fading out.
    for (const bool fadeOut : {false, true})
    {
        std::unique_ptr<ThumbnailView> view(new ThumbnailView());
        view->resize(320, 140);
        view->show();
        QPixmap red(100, 100);
        red.fill(Qt::red);
        view->setPixmap(red);
        QPixmap blue(100, 50);
        blue.fill(Qt::blue);
        // The second call starts a fade, and no event loop runs between it and the reset below, so
        // the view is destroyed with the animation unfinished. There is nothing to compare: the
        // test passes if the destruction does no harm.
        view->setPixmap(fadeOut ? QPixmap() : blue);
        view.reset();
    }
}

// ---- Encoding dialog

TEST_F(SettingsPanelTest, EncodingDialogStoresForTheItemOrAsDefaultAndCancelStoresNothing)
{
    const PlayQueueItem::Ptr item = analysed(clip("enc.mkv"));
    const PlayQueueItem::Ptr other = analysed(clip("enc-other.mkv", "160x120"));
    SettingsCategoryContainer container;
    auto* body = new SubtitleSettings(&container, *settings);
    body->currentItemChanged(item);

    QStringList listed;
    QString preselected;
    // Starts as true, so that the later check for false proves the dialog was really read.
    bool defaultChecked = true;
    struct Answer
    {
        QString encoding;
        bool useAsDefault;
        bool accept;
    } answer{};
    // Runs while changeSubtitleEncoding() is blocked in its dialog. It notes what the dialog shows
    // before changing anything, then answers it. The answer is captured by reference, so each new
    // value assigned below steers the next dialog.
    ModalDriver<EncodingDialog> driver([&](EncodingDialog* dialog) {
        listed = entries(dialog->comboBox());
        preselected = dialog->comboBox()->currentText();
        defaultChecked = dialog->useAsDefaultCheckBox()->isChecked();
        EXPECT_EQ(dialog->windowTitle(), "Change Subtitle Encoding");
        dialog->comboBox()->setCurrentText(answer.encoding);
        dialog->useAsDefaultCheckBox()->setChecked(answer.useAsDefault);
        QDialogButtonBox* buttons = dialog->buttonBox();
        buttons->button(answer.accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
    });

    answer = {"Cyrillic, CP1251", false, true};
    body->changeSubtitleEncoding();
    // Asserted, not just expected, because the lookup of entry 17 below would be out of range in a
    // shorter list.
    ASSERT_EQ(listed.size(), 44);
    EXPECT_EQ(listed.first(), "Autodetect");
    EXPECT_EQ(listed.at(17), "Cyrillic, CP1251");
    EXPECT_EQ(listed.last(), "Unicode, UTF-16 Little Endian");
    EXPECT_EQ(preselected, "Autodetect");
    EXPECT_FALSE(defaultChecked);
    // What is stored is the position in the list, counted from 0, and not the name. Without the
    // check mark it goes to the item's own key and the default stays absent.
    EXPECT_EQ(stored(itemKey(item, "subtitleEncoding")), "17");
    EXPECT_EQ(stored("subtitleEncoding"), "absent");

    // Cancel stores nothing, whatever was chosen; another item still follows the default.
    answer = {"Unicode, UTF-8", true, false};
    body->currentItemChanged(other);
    // This item has no encoding of its own and there is no default yet, so the dialog falls back
    // to the first entry.
    body->changeSubtitleEncoding();
    EXPECT_EQ(preselected, "Autodetect");
    body->currentItemChanged(item);
    body->changeSubtitleEncoding();
    EXPECT_EQ(preselected, "Cyrillic, CP1251");
    EXPECT_FALSE(defaultChecked);
    EXPECT_EQ(stored(itemKey(item, "subtitleEncoding")), "17");
    EXPECT_EQ(stored("subtitleEncoding"), "absent");

    answer = {"Cyrillic, CP1251", true, true};
    body->changeSubtitleEncoding();
    // Storing as default also removes the item's own value. Were it left behind, it would go on
    // hiding the default for this item.
    EXPECT_EQ(stored(itemKey(item, "subtitleEncoding")), "absent");
    EXPECT_EQ(stored("subtitleEncoding"), "17");
    answer = {"Autodetect", false, false};
    body->currentItemChanged(other);
    body->changeSubtitleEncoding();
    // The other item never had a value stored, so seeing CP1251 here shows that it follows the new
    // default.
    EXPECT_EQ(preselected, "Cyrillic, CP1251");
    EXPECT_EQ(stored(itemKey(other, "subtitleEncoding")), "absent");
    // One dialog for each of the five calls above; a call that opened none, or two, would show up
    // here.
    EXPECT_EQ(driver.seen, 5);
}

// ---- Bodies

TEST_F(SettingsPanelTest, AudioDelayShowsAtOnceStoresASecondLaterAndFollowsTheItem)
{
    const PlayQueueItem::Ptr item = analysed(clip("delay.mkv"));
    const PlayQueueItem::Ptr other = analysed(clip("delay-other.mkv", "160x120"));
    SettingsCategoryContainer container;
    auto* body = new AudioSettings(&container, *settings);
    body->currentItemChanged(item);
    EXPECT_TRUE(body->isEnabled());
    QToolButton* plus = editorButton(body->delayEditor(), "+");
    ASSERT_TRUE(plus);
    // Each click adds 0.1 s, so 15 clicks give 1.50.
    for (int i = 0; i < 15; ++i)
        QTest::mouseClick(plus, Qt::LeftButton);
    EXPECT_EQ(editorText(body->delayEditor()), "+1.50 sec.");
    // The label follows each click at once, but the file is written later, so the stored value is
    // polled for, with ample time for a slow machine.
    EXPECT_TRUE(processUntil([&] { return stored(itemKey(item, "audioDelay")) == "1.5"; }, 15000))
        << stored(itemKey(item, "audioDelay"));

    body->currentItemChanged(other);
    // The two leading spaces stand where a sign and a further character would be, so the text has
    // to be compared with them.
    EXPECT_EQ(editorText(body->delayEditor()), "  0.00 sec.");
    body->currentItemChanged(item);
    EXPECT_EQ(editorText(body->delayEditor()), "+1.50 sec.");

    // Ten more clicks must go on from the restored 1.5 to 2.5; an editor that showed the value
    // without taking it over would end elsewhere.
    for (int i = 0; i < 10; ++i)
        QTest::mouseClick(plus, Qt::LeftButton);
    EXPECT_EQ(editorText(body->delayEditor()), "+2.50 sec.");
    EXPECT_TRUE(processUntil([&] { return stored(itemKey(item, "audioDelay")) == "2.5"; }, 15000));
}

TEST_F(SettingsPanelTest, WithoutAnItemEveryBodyIsDisabledAndShowsNone)
{
    SettingsFrame frame(nullptr, *settings);
    const QList<SettingsCategoryContent*> bodies = frame.categoryContents();
    ASSERT_EQ(bodies.size(), 3);
    // The bodies come in a fixed order, audio, subtitles, video, and the casts check it: a body in
    // another place gives null and stops the test before it is used.
    auto* audio = qobject_cast<AudioSettings*>(bodies[0]);
    auto* subtitles = qobject_cast<SubtitleSettings*>(bodies[1]);
    auto* video = qobject_cast<VideoSettings*>(bodies[2]);
    ASSERT_TRUE(audio && subtitles && video);
    EXPECT_FALSE(audio->isEnabled());
    EXPECT_EQ(entries(audio->container()->headerComboBox()), QStringList{"None"});
    EXPECT_EQ(entries(audio->surroundComboBox()), QStringList{"No Audio"});
    EXPECT_EQ(entries(subtitles->container()->headerComboBox()), QStringList{"None"});
    EXPECT_FALSE(subtitles->container()->headerComboBox()->isEnabled());
    EXPECT_FALSE(subtitles->isEnabled());
    EXPECT_FALSE(video->isEnabled());
    // Asks whether the box was hidden explicitly. The frame is never shown, so isVisible() would
    // be false for every widget in it and prove nothing.
    EXPECT_TRUE(video->container()->headerComboBox()->isHidden());
    EXPECT_DOUBLE_EQ(frame.thumbnailView()->aspectRatio(), 16.0 / 7.0);
    // The label column lines up across the sections.
    QList<QWidget*> labels;
    // Gathers the labels of all three sections, because the columns have to agree across sections
    // and not only within one.
    for (SettingsCategoryContent* body : bodies)
        labels += body->labels();
    ASSERT_FALSE(labels.isEmpty());
    EXPECT_TRUE(processUntil([&labels] {
        for (QWidget* label : labels)
            if (label->minimumWidth() != labels.first()->minimumWidth())
                return false;
        return true;
    }));
}

TEST_F(SettingsPanelTest, AccelerationFollowsTheInjectedDecision)
{
    const PlayQueueItem::Ptr item = analysed(clip("accel.mkv"));
    for (const bool available : {true, false})
    {
        SCOPED_TRACE(available ? "available" : "unavailable");
        // Must come before the body is made: the body is given a reference to the settings, and
        // this call replaces them.
        makeSettings(available);
        SettingsCategoryContainer container;
        auto* body = new VideoSettings(&container, *settings);
        body->currentItemChanged(item);
        EXPECT_TRUE(body->isEnabled());
        if (available)
        {
            // The answer comes back through the run loop, so the boxes need not be enabled yet
            // when currentItemChanged() returns.
            EXPECT_TRUE(processUntil([&] {
                return body->accelerateDecodingCheckBox()->isEnabled() && body->accelerateEncodingCheckBox()->isEnabled();
            }));
            // Checking reaches the transcoding preferences and comes back checked.
            body->accelerateDecodingCheckBox()->setChecked(!body->accelerateDecodingCheckBox()->isChecked());
            // Read back instead of assumed, since the box may have started in either state. The
            // settings must then agree with the state it was switched to.
            const bool wanted = body->accelerateDecodingCheckBox()->isChecked();
            EXPECT_EQ(settings->accelerateDecoding(item), wanted);
            continue;
        }
        // The count before the updates, to compare with the one taken while their reads may still
        // be queued.
        const int references = item->referenceCount();
        // A hundred in a row makes it likely that some reads are still waiting when the count is
        // compared, so a reference held by one of them would show.
        for (int i = 0; i < 100; ++i)
            body->update();
        // The queued reads hold no reference to the item: it must never be released off this thread.
        EXPECT_EQ(item->referenceCount(), references);
        // Each update's answer comes back later: wait until the run loop has answered all.
        EXPECT_TRUE(drainRunLoop());
        // Their answers reach the window through its event queue, on a busy machine later.
        EXPECT_TRUE(processUntil([&] {
            return !body->accelerateDecodingCheckBox()->isEnabled() && !body->accelerateEncodingCheckBox()->isEnabled();
        }));
        EXPECT_FALSE(body->accelerateDecodingCheckBox()->isEnabled());
        EXPECT_FALSE(body->accelerateEncodingCheckBox()->isEnabled());
        EXPECT_FALSE(body->accelerateDecodingCheckBox()->isChecked());
        EXPECT_FALSE(body->accelerateEncodingCheckBox()->isChecked());
    }
}

TEST_F(SettingsPanelTest, SubtitleHeaderLoadsExternalFilesAndNoneDisablesTheBody)
{
    const std::string media = clip("film.mkv");
    // "Привет" in Windows-1251, in a file named for Russian.
    const std::string subtitle = fixtureFolder() + "/film.ru.srt";
    {
        // Binary mode keeps the bytes and line ends exactly as written, which the comparison with
        // iconv's output relies on.
        std::ofstream out(subtitle, std::ios::binary);
        out << "1\n00:00:00,000 --> 00:00:00,800\n\xcf\xf0\xe8\xe2\xe5\xf2\n\n";
    }
    const PlayQueueItem::Ptr item = analysed(media);
    SettingsCategoryContainer container;
    auto* body = new SubtitleSettings(&container, *settings);
    body->currentItemChanged(item);
    QComboBox* header = container.headerComboBox();
    EXPECT_TRUE(header->isEnabled());
    const QStringList listed = entries(header);
    ASSERT_TRUE(listed.contains("None")) << listed.join("|").toStdString();
    ASSERT_TRUE(listed.contains("Load External"));
    ASSERT_TRUE(listed.contains("Search Online"));

    header->setCurrentText("None");
    EXPECT_FALSE(body->isEnabled());
    EXPECT_EQ(header->currentText(), "None");

    // Cancelling the chooser stores nothing and keeps "None".
    auto fileContent = [this] {
        // The whole file is compared, not one key, so that a change anywhere in the stored
        // preferences is noticed.
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string before = fileContent();
    {
        // Each driver lives in a block of its own, so that it is gone before the next one starts
        // to wait for the same kind of dialog.
        ModalDriver<QFileDialog> cancel([](QFileDialog* dialog) { dialog->reject(); });
        // Choosing this entry opens the file chooser and returns when it has closed, so the count
        // can be checked on the next line.
        header->setCurrentText("Load External");
        EXPECT_EQ(cancel.seen, 1);
    }
    // "Load External" is an action and not a choice, so after a cancel the header must fall back
    // to the entry chosen before it.
    EXPECT_EQ(header->currentText(), "None");
    EXPECT_EQ(fileContent(), before);
    EXPECT_FALSE(body->encodingButton()->isEnabled());

    {
        ModalDriver<QFileDialog> choose([&subtitle](QFileDialog* dialog) {
            EXPECT_EQ(dialog->windowTitle(), "Select Subtitles");
            // Typed, not selectFile(): that leaves the name edit alone once it has the focus,
            // and the dialog opens with the media file's name in it.
            auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(edit, nullptr);
            edit->setText(QString::fromStdString(subtitle));
            static_cast<QDialog*>(dialog)->accept(); // QFileDialog's own, reached through QDialog
        });
        header->setCurrentText("Load External");
        EXPECT_EQ(choose.seen, 1);
    }
    EXPECT_EQ(header->currentText(), "Russian (srt)");
    EXPECT_TRUE(body->isEnabled());
    EXPECT_TRUE(body->encodingButton()->isEnabled());

    // The chosen encoding reaches what the loaders are told to read the file in.
    {
        ModalDriver<EncodingDialog> encoding([](EncodingDialog* dialog) {
            dialog->comboBox()->setCurrentText("Cyrillic, CP1251");
            dialog->accept();
        });
        body->changeSubtitleEncoding();
        EXPECT_EQ(encoding.seen, 1);
    }
    // The dialog works with labels and the file with positions, but the loaders get the encoding's
    // own name.
    EXPECT_EQ(settings->subtitleEncoding(item).str(), "CP1251");
    // Changing the encoding must not lose the chosen external file.
    EXPECT_EQ(header->currentText(), "Russian (srt)");

    // A live session loads the chosen file as the playback request names it: the cue reads as
    // iconv converts it.
    const AutoPtr<SubtitleData> data =
        SubtitleFileLoader::load(settings->selectedSubtitleReference(item), settings->subtitleEncoding(item));
    ASSERT_TRUE(data);
    ASSERT_EQ(data->cues().size(), 1u);
    const std::string cue = attributedTextFromBuffer(data->cues().get().front()).text().str();
    // In an SRT file the third line is the first cue's text, after its number and its times. sed
    // keeps the line end, hence the one added to the cue below.
    const std::string converted = runCommand("iconv -f CP1251 -t UTF-8 " + shellQuote(subtitle) + " | sed -n 3p").output;
    EXPECT_EQ(cue + "\n", converted);
    // Pins the expected bytes, so the test does not rest on iconv alone: six letters of two bytes
    // each in UTF-8, then the line end.
    EXPECT_EQ(converted, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\n"); // "Привет"
}

// The real snapshot, on a 100 s clip red until 49 s and blue after: the frame comes from 50 s.
TEST_F(SettingsPanelTest, RealSnapshotTakesTheFrameHalfWayThrough)
{
    // The colours change at 49 s, one second before the middle, so a frame taken from clearly too
    // early would be red. At one frame a second, -g 5 puts key frames at most 5 s apart, which
    // keeps seeking in the long clip cheap.
    const std::string media = makeMedia(
        "halves.mkv", "-f lavfi -i color=c=red:s=64x36:r=1:d=49 -f lavfi -i color=c=blue:s=64x36:r=1:d=51 "
                      "-filter_complex [0:v][1:v]concat=n=2:v=1[v] -map [v] -c:v libx264 -preset ultrafast "
                      "-pix_fmt yuv420p -g 5");
    const PlayQueueItem::Ptr item = analysed(media);
    SettingsFrame frame(nullptr, *settings);
    frame.resize(320, 600);
    frame.show();
    frame.currentItemChanged(item);
    ASSERT_TRUE(processUntil([&] { return frame.thumbnailView()->pixmapItem() != nullptr; }, 60000));
    const QImage image = frame.thumbnailView()->pixmapItem()->pixmap().toImage();
    const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
    // The limits are wide because the colour passes through YUV, compression and scaling and does
    // not come back exactly.
    EXPECT_GT(centre.blue(), 180) << centre.name().toStdString();
    EXPECT_LT(centre.red(), 80) << centre.name().toStdString();
    EXPECT_DOUBLE_EQ(frame.thumbnailView()->aspectRatio(), 64.0 / 36.0);
}

// A phone video stored sideways (ffmpeg's rotate=90) shows its thumbnail upright, taller than
// wide; the snapshot's own frame is judged in the snapshot's tests.
TEST_F(SettingsPanelTest, RealSnapshotOfASidewaysVideoIsTallerThanWide)
{
    const PlayQueueItem::Ptr item = analysed(turnedMov(turnedForm("rotate-270"), "320x180", 2));
    SettingsFrame frame(nullptr, *settings);
    // Higher than in the other tests: at a width of 320 an upright picture of this shape needs 320
    // * 320 / 180, about 569 pixels, and the sections need room below it.
    frame.resize(320, 900);
    frame.show();
    frame.currentItemChanged(item);
    ASSERT_TRUE(processUntil([&] { return frame.thumbnailView()->pixmapItem() != nullptr; }, 60000));
    // The ratio is that of the turned picture, 180 / 320 = 0.5625, and not that of the stored one.
    EXPECT_DOUBLE_EQ(frame.thumbnailView()->aspectRatio(), 180.0 / 320.0);
    const QPixmap pixmap = frame.thumbnailView()->pixmapItem()->pixmap();
    EXPECT_GT(pixmap.height(), pixmap.width());
    // The view grows to the picture's shape as its animation runs.
    EXPECT_TRUE(processUntil([&] { return frame.thumbnailView()->height() > frame.thumbnailView()->width(); }, 10000))
        << frame.thumbnailView()->width() << " x " << frame.thumbnailView()->height();
}

// ---- The panel's thumbnail with a fake snapshot

class FakeSnapshot : public VideoSnapshot
{
public:
    // Makes no frame by itself: it notes what it is asked, and the test decides when, and whether,
    // an answer comes.
    FakeSnapshot(VideoSnapshot::Delegate* delegate, const String& path) : delegate(delegate), path(path.str()) {}

    void cancel() override { cancelled = true; }
    void getSnapshot(double seconds) override { requested = seconds; }
    void setLoggingTag(const Vantrell::Halvern::Logging::Tag&) override {}

    // Delivers a frame of one colour from another thread, as the real one does.
    void deliver(QColor color)
    {
        // Joined at once, so the delegate's callback has ended when deliver() returns. What the
        // callback hands on to the window's thread still needs events to be processed before it
        // shows.
        std::thread([this, color] {
            Vantrell::Halvern::Transcoding::BufferImage image(Image::RGBx, 16, 9);
            unsigned char* data = const_cast<unsigned char*>(image.data());
            // Treats the pixels as one packed run of four bytes each: pixel 17, the second of the
            // second row, starts at byte 68. The fourth byte of a pixel carries no colour and is
            // left as it is.
            for (int i = 0; i < 16 * 9; ++i)
            {
                data[4 * i] = static_cast<unsigned char>(color.red());
                data[4 * i + 1] = static_cast<unsigned char>(color.green());
                data[4 * i + 2] = static_cast<unsigned char>(color.blue());
            }
            // An AutoPtr made from a raw pointer takes over a reference instead of adding one, as
            // it does with the new object in the factory below. Without this call the snapshot
            // would be released once too often.
            retain();
            delegate->onVideoSnapshotAvailable(AutoPtr<VideoSnapshot>(this), image, requested, 1, 1);
        }).join();
    }

    VideoSnapshot::Delegate* delegate;
    std::string path;
    // -1 means nothing was asked for yet; 0 would not do, as it is a time that can be requested.
    double requested = -1;
    bool cancelled = false;
};

class SettingsFrameTest : public SettingsPanelTest
{
protected:
    void SetUp() override
    {
        SettingsPanelTest::SetUp();
        // The factory is static and so shared by every frame made afterwards, and it captures this
        // fixture, so it must not stay in place longer than the fixture lives.
        SettingsFrame::setSnapshotFactory([this](VideoSnapshot::Delegate* delegate, const String& path, bool, bool,
                                                 Image::Format) {
            AutoPtr<FakeSnapshot> made(new FakeSnapshot(delegate, path));
            // The test keeps a reference of its own, so a fake can still be examined, or made to
            // answer late, after the frame has let go of it.
            snapshots.push_back(made);
            return AutoPtr<VideoSnapshot>(made);
        });
    }

    void TearDown() override
    {
        // Taken out first, while the fixture it captures is still whole. The tests with the real
        // snapshot rely on no factory being set.
        SettingsFrame::setSnapshotFactory(SettingsFrame::SnapshotFactory());
        SettingsPanelTest::TearDown();
    }

    QColor shownColour(SettingsFrame& frame)
    {
        QGraphicsPixmapItem* item = frame.thumbnailView()->pixmapItem();
        // Without a picture the colour is invalid and equals no real one, so a comparison fails
        // instead of dereferencing null.
        if (!item)
            return QColor();
        const QImage image = item->pixmap().toImage();
        return image.pixelColor(image.width() / 2, image.height() / 2);
    }

    std::vector<AutoPtr<FakeSnapshot>> snapshots;
};

TEST_F(SettingsFrameTest, TakesTheFrameByTheFilesLength)
{
    struct Case
    {
        const char* name;
        std::string args;
        // The second that must be asked for. Files of 100 s and less are asked for at their half
        // in whole seconds, so 99.9 gives 49.95 and then 49; the 300 s file is asked for at 240,
        // not at 150.
        double time;
    };
    // The source is endless silence, so the -t put before it in each row sets the length. The low
    // rates keep even the file of five minutes small.
    const std::string tone = "-f lavfi -i anullsrc=r=8000:cl=mono -c:a aac -b:a 8k ";
    const Case cases[] = {
        {"long.m4a", "-t 300 " + tone, 240},
        {"hundred.m4a", "-t 100 " + tone, 50},
        {"short.m4a", "-t 99.9 " + tone, 49},
        {"endless.m4a", "-t 10 " + tone, 0}, // its analysis lost the length, as a live stream has none
    };
    SettingsFrame frame(nullptr, *settings);
    frame.resize(320, 600);
    for (const Case& c : cases)
    {
        const PlayQueueItem::Ptr item = analysed(makeMedia(c.name, c.args));
        // Removed before the frame sees the item, so the frame meets an item of unknown length and
        // has to ask for its start.
        if (c.time == 0)
            item->mediaInfo()->removeProperty(Vantrell::Halvern::Model::MediaInfo::PROP_DURATION);
        const double duration = item->mediaInfo()->duration();
        frame.currentItemChanged(item);
        ASSERT_FALSE(snapshots.empty());
        // One frame serves all rows and each item brings a new snapshot, so the path proves that
        // the last one belongs to this row.
        EXPECT_EQ(snapshots.back()->path, item->path().str());
        EXPECT_EQ(snapshots.back()->requested, c.time) << c.name << " lasting " << duration;
        // Without a video stream the ratio stays the default.
        EXPECT_DOUBLE_EQ(frame.thumbnailView()->aspectRatio(), 16.0 / 7.0);
    }
}

TEST_F(SettingsFrameTest, QuickSwitchesShowOnlyTheLastItemsFrame)
{
    const PlayQueueItem::Ptr first = analysed(clip("first.mkv"));
    const PlayQueueItem::Ptr second = analysed(clip("second.mkv", "160x120"));
    SettingsFrame frame(nullptr, *settings);
    frame.resize(320, 600);
    frame.show();
    frame.currentItemChanged(first);
    frame.currentItemChanged(second);
    // Each switch makes its own snapshot, even though the first one has not answered yet.
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_TRUE(snapshots[0]->cancelled);
    // A late answer to the cancelled request is dropped.
    snapshots[0]->deliver(Qt::red);
    // That something does not happen cannot be polled for, so events run for a while, in which a
    // posted red frame would have arrived.
    QTest::qWait(50);
    QApplication::processEvents();
    EXPECT_EQ(frame.thumbnailView()->pixmapItem(), nullptr);
    snapshots[1]->deliver(Qt::blue);
    EXPECT_TRUE(processUntil([&] { return frame.thumbnailView()->pixmapItem() != nullptr; }));
    EXPECT_EQ(shownColour(frame), QColor(Qt::blue));
    // One frame is all the thumbnail needs, so the snapshot is cancelled after its answer too.
    EXPECT_TRUE(snapshots[1]->cancelled);
    EXPECT_DOUBLE_EQ(frame.thumbnailView()->aspectRatio(), 4.0 / 3.0);
    const QSize size = frame.snapshotSize();
    // The height is cut to whole pixels and not rounded; a width of 320, for example, gives 240.
    EXPECT_EQ(size.height(), static_cast<int>(size.width() / (4.0 / 3.0)));
}

TEST_F(SettingsFrameTest, AnAspectChangeRefreshesTheThumbnailAColourChangeDoesNot)
{
    const PlayQueueItem::Ptr item = analysed(clip("aspect.mkv"));
    SettingsFrame frame(nullptr, *settings);
    frame.resize(320, 600);
    frame.currentItemChanged(item);
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_DOUBLE_EQ(frame.thumbnailView()->aspectRatio(), 4.0 / 3.0);

    // Both calls change settings of the current item, but neither touches the shape of the
    // picture, so no new frame may be asked for.
    settings->setSubtitleColorOption(item, 1);
    settings->setAudioDelay(item, 0.5);
    EXPECT_EQ(snapshots.size(), 1u);

    auto* video = qobject_cast<VideoSettings*>(frame.categoryContents().at(2));
    ASSERT_TRUE(video);
    // Goes through the combo box as a user would, so the way from the box to the settings and on
    // to the frame is tested as a whole.
    video->aspectComboBox()->setCurrentText("16:9");
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_TRUE(snapshots[0]->cancelled);
    // The second snapshot has delivered nothing, so the new ratio comes from the setting alone and
    // does not wait for a frame.
    EXPECT_DOUBLE_EQ(frame.thumbnailView()->aspectRatio(), 16.0 / 9.0);
    EXPECT_EQ(video->aspectComboBox()->currentText(), "16:9");
}

} // namespace

} // namespace PelloroTest
