// The play-queue table of the main window: files and folders dropped on it, rows moved inside
// it, and what its cells show and paint, driven through the table's viewport as a drag from the
// file manager or from the table itself would.
#include "App/PlayQueueListModel.h"
#include "App/SettingsCategoryContainer.h"
#include "App/SettingsCategoryContent.h"
#include "App/SettingsCategoryHeader.h"
#include "App/SettingsFrame.h"
#include "App/ThumbnailView.h"
#include "Common/LastPositionManager.h"
#include "MainWindowTestSupport.h"
#include "ModalDriver.h"
#include "QtPrinters.h"

#include "support/MediaFixtures.h"
#include "support/TempDir.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QComboBox>
#include <QDropEvent>
#include <QToolButton>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QUrl>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using PelloroTest::processUntil;
using PelloroTest::ShownMainWindow;
using PelloroTest::TempDir;
using Vantrell::Pelloro::LastPositionManager;
using Vantrell::Pelloro::PlayQueueItemDelegate;
using Vantrell::Pelloro::PlayQueueListModel;

namespace {

// A drag entering the viewport, moving to the point and dropped there: Qt delivers a drop only
// to the widget that accepted the drag's entry.
void dragAndDrop(QWidget* viewport, const QMimeData* data, Qt::DropAction action, const QPoint& point)
{
    // sendEvent delivers each event before it returns, so the events can live on the stack and the
    // caller keeps ownership of data, which must stay alive until the last of the three calls is
    // done.
    QDragEnterEvent enter(point, action, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &enter);
    QDragMoveEvent move(point, action, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    QDropEvent drop(point, action, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drop);
}

// Leaves a small file whose content is plain text whatever its name says, so a ".mkv" made here
// passes a check by name but has no stream to play. The ASSERT ends this helper alone: on a failed
// open the test is marked failed but carries on.
void touch(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a video\n");
}

class PlayQueueTable : public ::testing::Test
{
protected:
    QTableView* table() const { return _shown.table(); }
    QAbstractItemModel* model() const { return table()->model(); }

    // A drop at the point of the viewport, with the given actions allowed and proposed.
    void drop(const QMimeData* data, Qt::DropAction action, const QPoint& point)
    {
        dragAndDrop(table()->viewport(), data, action, point);
    }

    // Below the last row, where a drop appends.
    QPoint belowRows() const
    {
        // With no rows there is no last row to measure, so a point near the top serves. Otherwise
        // the point is ten pixels past the last row's bottom edge: a last row at 56 with a height
        // of 28 gives 56 + 28 + 10 = 94.
        const int rows = model()->rowCount();
        const int y = rows == 0 ? 5 : table()->rowViewportPosition(rows - 1) + table()->rowHeight(rows - 1) + 10;
        return QPoint(40, y);
    }

    QPoint aboveRow(int row) const { return QPoint(40, table()->rowViewportPosition(row) + 2); }

    // Builds the URL list that a file manager's drag carries. Paths are passed on unchecked, so a
    // test can also drop a file that does not exist.
    void dropFiles(const std::vector<std::string>& paths, const QPoint& point)
    {
        QList<QUrl> urls;
        for (const std::string& path : paths)
            urls.append(QUrl::fromLocalFile(QString::fromStdString(path)));
        QMimeData data;
        data.setUrls(urls);
        drop(&data, Qt::CopyAction, point);
    }

    // The rows' own drag data, as the table makes it when they are dragged.
    void dragRows(const QList<int>& rows, Qt::DropAction action, const QPoint& point)
    {
        // One index per row, in column 0, in the order the caller gives: the list may be unsorted,
        // and that order is part of what is dragged.
        QModelIndexList indexes;
        for (int row : rows)
            indexes.append(model()->index(row, 0));
        // mimeData hands its result to the caller, who must delete it. It has to outlive the drop,
        // which reads it.
        std::unique_ptr<QMimeData> data(model()->mimeData(indexes));
        drop(data.get(), action, point);
    }

    QStringList names() const
    {
        QStringList names;
        for (int row = 0; row < model()->rowCount(); ++row)
            names.append(model()->index(row, 1).data().toString());
        return names;
    }

    // The selection model promises no order for its rows, so they are sorted here to let tests
    // compare them with a fixed list.
    QList<int> selectedRows() const
    {
        QList<int> rows;
        for (const QModelIndex& index : table()->selectionModel()->selectedRows())
            rows.append(index.row());
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    // Asks the model again on each call, so it can be polled while an analysis runs. Column 2
    // holds either a state such as "Unknown", "Unplayable" or "Missing", or the duration once it
    // is known.
    QString status(int row) const { return model()->index(row, 2).data().toString(); }

    // Declared before the window so that its timer is already running when the window is made and
    // shown. Members are destroyed in reverse order, so it also outlives the window.
    PelloroTest::PopupCloser _closer;
    ShownMainWindow _shown;
    TempDir _dir;
};

} // namespace

TEST_F(PlayQueueTable, DroppedFolderAddsItsVideoFilesAtAnyDepthAndSurvivesALinkLoop)
{
    touch(_dir.file("a.mkv"));
    // Inside a folder a text file is passed over, unlike one that is dropped by itself, which gets
    // a row.
    touch(_dir.file("b.txt"));
    ASSERT_EQ(mkdir(_dir.file("sub").c_str(), 0755), 0);
    touch(_dir.file("sub/c.mp4"));
    // The link leads from "sub" back to the folder that holds it. A walk that followed it without
    // a check would come round to the same files again and again.
    ASSERT_EQ(symlink("..", _dir.file("sub/loop").c_str()), 0);

    dropFiles({_dir.path()}, belowRows());
    // Sorted because this test is about which files are added; their order has a test of its own.
    QStringList added = names();
    std::sort(added.begin(), added.end());
    EXPECT_EQ(added, QStringList({"a.mkv", "c.mp4"}));
    // The rows a drop has added become the selection.
    EXPECT_EQ(selectedRows(), QList<int>({0, 1}));

    // A folder with no video file adds nothing.
    ASSERT_EQ(mkdir(_dir.file("empty").c_str(), 0755), 0);
    touch(_dir.file("empty/notes.txt"));
    dropFiles({_dir.file("empty")}, belowRows());
    EXPECT_EQ(model()->rowCount(), 2);
}

TEST_F(PlayQueueTable, FolderAddedByDropOrThroughTheDialogComesInNaturalNameOrder)
{
    // Made out of order; the file system lists them in an order of its own.
    const std::string show = _dir.file("Show");
    ASSERT_EQ(mkdir(show.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((show + "/Extras").c_str(), 0755), 0);
    std::vector<int> episodes;
    for (int number = 1; number <= 20; ++number)
        episodes.push_back(number);
    // Moves the first seven numbers to the back, so the files are created as 8 to 20 and then 1 to
    // 7. Neither creation order nor plain text order, where 10 comes before 2, gives the expected
    // list.
    std::rotate(episodes.begin(), episodes.begin() + 7, episodes.end());
    for (int number : episodes)
        touch(show + "/Episode " + std::to_string(number) + ".mkv");
    for (const char* extra : {"Extra 10.mkv", "Extra 9.mkv", "Extra 2.mkv"})
        touch(show + "/Extras/" + extra);
    touch(show + "/\u00c9pilogue.mkv");

    // Digits as numbers, an accented letter beside its plain one, the sub-folder in its place.
    QStringList expected({QString::fromUtf8("\u00c9pilogue.mkv")});
    // "Épilogue" stands before these because its first letter counts as an E, and after the shared
    // "pi" the "l" comes before the "s" of "Episode".
    for (int number = 1; number <= 20; ++number)
        expected.append(QString::fromLatin1("Episode %1.mkv").arg(number));
    // The files of "Extras" follow the episodes because the folder's own name is sorted among its
    // neighbours: "Ex" comes after "Ep".
    expected << "Extra 2.mkv" << "Extra 9.mkv" << "Extra 10.mkv";

    struct Case
    {
        const char* how;
        std::function<void()> add;
    };
    const Case cases[] = {
        {"dropped", [&]() { dropFiles({show}, belowRows()); }},
        {"typed in the dialog",
         [&]() {
             // Has to exist before addItemsClicked is called: that call runs the dialog's own
             // event loop, and the driver's timer fires inside it to fill in and accept the
             // dialog.
             PelloroTest::ModalDriver<QFileDialog> choose([&](QFileDialog* dialog) {
                 // The typed name "Show" is relative, so the dialog must first stand in the folder
                 // that holds it.
                 dialog->setDirectory(QString::fromStdString(_dir.path()));
                 dialog->findChild<QLineEdit*>("fileNameEdit")->setText("Show");
                 // accept is protected in QFileDialog but public in QDialog, hence the cast. It is
                 // virtual, so the file dialog's own version still runs and takes up the typed
                 // name.
                 static_cast<QDialog*>(dialog)->accept();
             });
             _shown.window->addItemsClicked();
             // One dialog must have been answered; without this check, a dialog that never opened
             // would show only as a wrong list of names.
             EXPECT_EQ(choose.seen, 1);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.how);
        // Both cases share the fixture's window, so the rows of the case before must go, or the
        // second would find the folder's files twice.
        static_cast<PlayQueueListModel*>(model())->removeAllItems();
        c.add();
        EXPECT_EQ(names(), expected);
    }
}

TEST_F(PlayQueueTable, LoneTextFileIsAddedAsCurrentAndReadsUnplayableThenMissing)
{
    const std::string path = _dir.file("notes.txt");
    touch(path);
    // "absent.mkv" was never created. It is dropped along with the text file and must leave no
    // row, though its name is that of a video.
    dropFiles({path, _dir.file("absent.mkv")}, belowRows());
    ASSERT_EQ(names(), QStringList({"notes.txt"}));
    // These are Qt's alignment flags added up: 0x80 centres vertically, 0x02 aligns right for the
    // status and 0x01 aligns left for the name.
    EXPECT_EQ(model()->index(0, 2).data(Qt::TextAlignmentRole).toInt(), 0x82);
    EXPECT_EQ(model()->index(0, 1).data(Qt::TextAlignmentRole).toInt(), 0x81);

    EXPECT_TRUE(processUntil([&]() { return status(0) == "Unplayable"; }, 60000)) << status(0).toStdString();
    ASSERT_EQ(unlink(path.c_str()), 0);
    // No events are processed between the removal and this read, so the model has to look at the
    // file when it is asked, not wait for a notice or a new analysis.
    EXPECT_EQ(status(0), "Missing");
}

TEST_F(PlayQueueTable, MovedRowsKeepTheirDraggedOrderAndStaySelected)
{
    struct Case
    {
        const char* what;
        // Row numbers before the move, in the order they are put into the drag. The files are
        // named after their first rows, so order below reads as old row numbers.
        QList<int> dragged;
        bool toTop;
        QStringList order;
        QList<int> selected;
    };
    // In the last case, taking out rows 2 and 0 leaves 1, 3, 4. The pair goes in before 4 in its
    // dragged order, which gives 1, 3, 2, 0, 4, with the moved rows now at 2 and 3.
    const Case cases[] = {
        {"rows 1 and 2 to the end", {1, 2}, false, {"0", "3", "4", "1", "2"}, {3, 4}},
        {"rows 3 and 4 to the top", {3, 4}, true, {"3", "4", "0", "1", "2"}, {0, 1}},
        {"rows 2 and 0 between 3 and 4", {2, 0}, false, {"1", "3", "2", "0", "4"}, {2, 3}},
    };
    for (const Case& c : cases)
    {
        PelloroTest::forgetStoredQueue();
        // A new window for each case starts with an empty queue, so the names 0 to 4 match the row
        // numbers again.
        ShownMainWindow shown;
        QTableView* view = shown.table();
        std::vector<std::string> files;
        for (int i = 0; i < 5; ++i)
        {
            files.push_back(_dir.file(std::to_string(i)));
            touch(files.back());
        }
        QList<QUrl> urls;
        for (const std::string& file : files)
            urls.append(QUrl::fromLocalFile(QString::fromStdString(file)));
        QMimeData data;
        data.setUrls(urls);
        dragAndDrop(view->viewport(), &data, Qt::CopyAction, QPoint(40, 5));
        ASSERT_EQ(view->model()->rowCount(), 5) << c.what;

        QModelIndexList indexes;
        for (int row : c.dragged)
            indexes.append(view->model()->index(row, 0));
        std::unique_ptr<QMimeData> dragged(view->model()->mimeData(indexes));
        // A drag of rows offers the table's private format and no URLs, so the drop cannot be
        // taken for files to be added a second time.
        EXPECT_EQ(dragged->formats(), QStringList({"pelloro/items"}));
        EXPECT_FALSE(dragged->hasUrls());
        QPoint point;
        // Picks the drop point: just inside the top of row 0, just inside the top of row 4 for the
        // one case whose drag begins with row 2, or below the last row.
        if (c.toTop)
            point = QPoint(40, view->rowViewportPosition(0) + 2);
        else if (c.dragged.first() == 2)
            point = QPoint(40, view->rowViewportPosition(4) + 2);
        else
            point = QPoint(40, view->rowViewportPosition(4) + view->rowHeight(4) + 10);
        dragAndDrop(view->viewport(), dragged.get(), Qt::MoveAction, point);

        QStringList order;
        for (int row = 0; row < view->model()->rowCount(); ++row)
            order.append(view->model()->index(row, 1).data().toString());
        EXPECT_EQ(order, c.order) << c.what;
        QList<int> selected;
        for (const QModelIndex& index : view->selectionModel()->selectedRows())
            selected.append(index.row());
        std::sort(selected.begin(), selected.end());
        EXPECT_EQ(selected, c.selected) << c.what;
    }
}

TEST_F(PlayQueueTable, CopyDragOfOwnRowsChangesNothing)
{
    std::vector<std::string> files;
    for (const char* name : {"x", "y", "z"})
    {
        files.push_back(_dir.file(name));
        touch(files.back());
    }
    dropFiles(files, belowRows());
    ASSERT_EQ(names(), QStringList({"x", "y", "z"}));
    // The same row data that moves rows under a move action must neither move nor duplicate them
    // under a copy action.
    dragRows({0}, Qt::CopyAction, belowRows());
    EXPECT_EQ(names(), QStringList({"x", "y", "z"}));

    // Data that is neither URLs nor rows of the table is refused.
    QMimeData text;
    text.setText(QString::fromLatin1("hello"));
    EXPECT_FALSE(model()->dropMimeData(&text, Qt::CopyAction, 0, 0, QModelIndex()));
    // The model is called directly here, without the view. The same text that is refused as a copy
    // gets true as a link, so true does not mean that rows were added; the names checked next show
    // that none were.
    EXPECT_TRUE(model()->dropMimeData(&text, Qt::LinkAction, 0, 0, QModelIndex()));
    EXPECT_EQ(names(), QStringList({"x", "y", "z"}));
}

TEST(PlayQueueTableTime, DurationTexts)
{
    struct Case
    {
        int seconds;
        const char* text;
    };
    // 3909 is 1 x 3600 + 5 x 60 + 9. Below an hour the hours are left out, as for 250 = 4 x 60 +
    // 10; they appear at exactly 3600, and grow past two digits when needed.
    const Case cases[] = {{3909, "01:05:09"}, {250, "04:10"}, {0, "00:00"}, {3600, "01:00:00"}, {360000, "100:00:00"}};
    for (const Case& c : cases)
        EXPECT_EQ(PlayQueueListModel::formatTime(c.seconds), c.text) << c.seconds;
}

TEST_F(PlayQueueTable, LongFileShowsItsHoursAndAHalfStoredPositionPaintsAHalfBar)
{
    // One tiny black frame per second keeps a file of more than an hour quick to make.
    const std::string path = PelloroTest::mediaFixture(
        "black-3909s.mkv", "-f lavfi -i color=c=black:size=32x32:rate=1:duration=3909 -c:v libx264 -preset "
                           "ultrafast -pix_fmt yuv420p");
    dropFiles({path}, belowRows());
    ASSERT_EQ(model()->rowCount(), 1);
    // The duration comes from an analysis that runs after the drop, and "Unknown" stands in the
    // cell until it is done.
    ASSERT_TRUE(processUntil([&]() { return status(0) != "Unknown"; }, 60000));
    EXPECT_EQ(status(0), "01:05:09");
    // The first file dropped into the empty queue is the current one, in bold; a second is not.
    EXPECT_EQ(model()->index(0, 1).data(Qt::FontRole).value<QFont>().weight(), 75);
    const std::string second = _dir.file("second.mkv");
    touch(second);
    dropFiles({second}, belowRows());
    ASSERT_EQ(model()->rowCount(), 2);
    // A model that returns no font at all passes too, because an empty variant converts to a
    // default QFont.
    EXPECT_EQ(model()->index(1, 1).data(Qt::FontRole).value<QFont>().weight(), QFont().weight());
    EXPECT_EQ(model()->index(0, 1).data(Qt::FontRole).value<QFont>().weight(), 75);
    EXPECT_DOUBLE_EQ(model()->index(0, 0).data().toDouble(), 0.0);

    const Vantrell::Pelloro::PlayQueueItem::Ptr item = _shown.window->playQueue()->itemAtIndex(0);
    // 1954.5 of 3909 seconds is the half expected below. The position is kept under the item's
    // identifier in a shared manager, not in the row, and the model must pick it up on the next
    // read.
    LastPositionManager::instance()->setLastPositionForItem(item->itemIdentifier(), 3909.0 / 2);
    EXPECT_NEAR(model()->index(0, 0).data().toDouble(), 0.5, 1e-9);

    // The bar as the delegate paints it into a white cell 200 pixels wide: the dark fill ends
    // half way along the inner track.
    QImage image(200, 28, QImage::Format_ARGB32);
    image.fill(Qt::white);
    {
        // The inner block ends the painter before the pixels are read back.
        QPainter painter(&image);
        QStyleOptionViewItem option;
        option.rect = image.rect();
        option.state = QStyle::State_Enabled;
        option.palette = table()->palette();
        table()->itemDelegate()->paint(&painter, option, model()->index(0, 0));
    }
    // Counts along one pixel row through the middle of the 28-pixel-high cell. A gray below 200
    // counts as the dark fill; anything below 250 still belongs to the bar, so the last such x is
    // where the track ends. Half of 199 - 7 - 3 is 94.5, so about 92 to 97 dark pixels are
    // accepted.
    int filled = 0;
    int trackEnd = 0;
    const int middle = 13;
    for (int x = 0; x < image.width(); ++x)
    {
        const int gray = qGray(image.pixel(x, middle));
        if (gray < 200)
            ++filled;
        if (gray < 250)
            trackEnd = x;
    }
    // The inner track: 199 - 7 pixels wide, inset by 1.5 on both sides.
    EXPECT_NEAR(filled, (199 - 7 - 3) / 2.0, 3) << "track ends at " << trackEnd;
    EXPECT_NEAR(trackEnd, 3 + 199 - 7, 2);

    // A stored position past the end, here 99999 of 3909 seconds, is held at a full bar instead of
    // giving a fraction of about 25.
    LastPositionManager::instance()->setLastPositionForItem(item->itemIdentifier(), 99999);
    EXPECT_DOUBLE_EQ(model()->index(0, 0).data().toDouble(), 1.0);
    // The manager is shared by the whole process, so the position would otherwise outlive this
    // test.
    LastPositionManager::instance()->removeLastPositionForItem(item->itemIdentifier());
}

// The settings panel beside the table shows the queue's current item: the first file dropped,
// once analysed, then whichever item the queue makes current.
TEST_F(PlayQueueTable, SettingsPanelFollowsTheCurrentItem)
{
    using Vantrell::Pelloro::SettingsCategoryContainer;
    using Vantrell::Pelloro::SettingsFrame;
    auto* panel = _shown.window->findChild<SettingsFrame*>("settingsFrame");
    ASSERT_NE(panel, nullptr);
    ASSERT_EQ(panel->categoryContents().size(), 3);
    SettingsCategoryContainer* audio = panel->categoryContents()[0]->container();
    ASSERT_NE(audio, nullptr);
    // With an empty queue there is no item to set anything for, so these controls start disabled.
    // This also makes their being enabled later a proof that the analysis arrived.
    EXPECT_FALSE(audio->headerComboBox()->isEnabled());
    EXPECT_FALSE(panel->categoryContents()[2]->isEnabled());
    // The closed section's arrow, at its image's own size.
    EXPECT_EQ(audio->header()->arrowButton()->iconSize(), QSize(10, 10));
    EXPECT_FALSE(audio->header()->arrowButton()->icon().isNull());

    // 64 by 48 gives the 4:3 ratio awaited below, and the sine tone gives the sound track that the
    // audio section needs.
    const std::string video = PelloroTest::mediaFixture(
        "panel-4x3.mkv", "-f lavfi -i testsrc=size=64x48:rate=5:duration=2 -f lavfi -i sine=duration=2 -c:v libx264 "
                         "-preset ultrafast -pix_fmt yuv420p -c:a aac -shortest");
    dropFiles({video}, belowRows());
    ASSERT_EQ(model()->rowCount(), 1);
    // The video's analysis reaches the panel through the current item: its ratio and its sound.
    EXPECT_TRUE(processUntil([&]() {
        // All three must hold at the same moment, since the panel is updated at some time after
        // the drop. The ratio is a computed double, so it is compared within a tolerance.
        return std::abs(panel->thumbnailView()->aspectRatio() - 4.0 / 3.0) < 1e-6 &&
               audio->headerComboBox()->isEnabled() && panel->categoryContents()[2]->isEnabled();
    }, 60000)) << panel->thumbnailView()->aspectRatio();

    // The sound-only item made current: no picture to frame, so the default ratio.
    dropFiles({PelloroTest::aacMka()}, belowRows());
    ASSERT_EQ(model()->rowCount(), 2);
    Vantrell::Foundation::AutoPtr<Vantrell::Pelloro::PlayQueue> queue = _shown.window->playQueue();
    const Vantrell::Pelloro::PlayQueueItem::Ptr second = queue->itemAtIndex(1);
    // Waits for the second item's analysis while the first is still current, so that the change
    // checked below comes from the switch of items.
    ASSERT_TRUE(processUntil([&]() { return bool(second->mediaInfo()); }, 60000));
    queue->setCurrentItem(second, true);
    EXPECT_TRUE(processUntil([&]() {
        return std::abs(panel->thumbnailView()->aspectRatio() - Vantrell::Pelloro::ThumbnailView::DEFAULT_ASPECT_RATIO) <
               1e-6;
    })) << panel->thumbnailView()->aspectRatio();
    // The second item has sound though it has no picture, so the audio section stays usable.
    EXPECT_TRUE(audio->headerComboBox()->isEnabled());
}
