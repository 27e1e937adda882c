// What the main window does on the user's input without a receiver: the transport buttons'
// rules, adding files through the open dialog, the keys, the context menu and the right-button
// release on the table's empty area. The queue's files are small text files: their analysis
// fails, so no playback ever starts and no receiver is asked for.
#include "MainWindowTestSupport.h"
#include "ModalDriver.h"
#include "QtPrinters.h"

#include "support/StderrCapture.h"
#include "support/TempDir.h"

#include <QAbstractButton>
#include <QAction>
#include <QContextMenuEvent>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QSettings>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

using namespace Vantrell::Pelloro;
using PelloroTest::ModalDriver;
using PelloroTest::processUntil;
using PelloroTest::ShownMainWindow;
using PelloroTest::TempDir;

namespace {

class MainWindowCommands : public ::testing::Test
{
protected:
    PlayQueue::Ptr queue() const { return _shown.window->playQueue(); }
    QTableView* table() const { return _shown.table(); }
    QAbstractButton* button(const char* name) const { return _shown.child<QAbstractButton>(name); }

    std::string touch(const std::string& name)
    {
        const std::string path = _dir.file(name);
        QFile file(QString::fromStdString(path));
        file.open(QIODevice::WriteOnly);
        file.write("not a video\n");
        return path;
    }

    // Items named "0", "1", ... appended to the queue, once their analysis has failed: a current
    // item whose analysis fails later makes the queue move on.
    void addItems(int count)
    {
        for (int i = 0; i < count; ++i)
        {
            const int row = queue()->itemCount();
            queue()->insertItem(queue()->newItem(touch(std::to_string(row))), row);
        }
        emit table()->model()->layoutChanged();
        ASSERT_TRUE(processUntil(
            [&]() {
                for (int row = 0; row < queue()->itemCount(); ++row)
                {
                    if (!queue()->itemAtIndex(row)->analysisFailed())
                        return false;
                }
                return true;
            },
            60000));
    }

    void select(const QList<int>& rows) { _shown.window->selectPlayQueueRows(rows); }

    QList<int> selectedRows() const
    {
        QList<int> rows;
        for (const QModelIndex& index : table()->selectionModel()->selectedRows())
            rows.append(index.row());
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    QStringList names() const
    {
        QStringList names;
        for (int row = 0; row < queue()->itemCount(); ++row)
            names.append(QString::fromStdString(queue()->itemAtIndex(row)->path().str()).section('/', -1));
        return names;
    }

    QPoint rowPoint(int row) const { return QPoint(40, table()->rowViewportPosition(row) + 3); }

    QPoint belowRows() const
    {
        const int rows = table()->model()->rowCount();
        return QPoint(40, rows == 0 ? 5 : table()->rowViewportPosition(rows - 1) + table()->rowHeight(rows - 1) + 10);
    }

    // A stop without a receiver opens the receiver menu.
    std::unique_ptr<PelloroTest::PopupCloser> _closer{new PelloroTest::PopupCloser()};
    TempDir _dir;
    ShownMainWindow _shown;
};

} // namespace

TEST_F(MainWindowCommands, TransportButtonsWithoutAPlayback)
{
    struct Case
    {
        const char* what;
        int items;
        int current; // -1: none
        QList<int> selected;
        bool play, skip, remove;
    };
    const Case cases[] = {
        {"empty queue", 0, -1, {}, false, false, false},
        {"items, nothing selected, none current", 2, -1, {}, false, false, false},
        {"a row selected", 2, -1, {1}, true, false, true},
        {"the only item current", 1, 0, {}, true, false, false},
        {"one of two items current", 2, 0, {}, true, true, false},
        {"two rows selected, one current", 3, 2, {0, 1}, true, true, true},
    };
    for (const Case& c : cases)
    {
        queue()->removeAllItems();
        queue()->setCurrentItem(PlayQueueItem::Ptr(), false);
        addItems(c.items);
        if (c.current >= 0)
            queue()->setCurrentItem(queue()->itemAtIndex(c.current), false);
        table()->selectionModel()->clear();
        select(c.selected);
        ASSERT_FALSE(queue()->playbackSource()) << c.what;

        EXPECT_EQ(button("play")->isEnabled(), c.play) << c.what;
        EXPECT_EQ(button("skip")->isEnabled(), c.skip) << c.what;
        EXPECT_EQ(button("deleteSelectedPlayQueueRows")->isEnabled(), c.remove) << c.what;
        EXPECT_FALSE(button("pause")->isEnabled()) << c.what;
        EXPECT_FALSE(button("stop")->isEnabled()) << c.what;
        EXPECT_FALSE(button("play")->isHidden()) << c.what;
        EXPECT_TRUE(button("pause")->isHidden()) << c.what;
    }

    // Play without a playback: the first selected row becomes current; with no selection the
    // current item starts again.
    queue()->removeAllItems();
    queue()->setCurrentItem(PlayQueueItem::Ptr(), false);
    addItems(3);
    select({1, 2});
    button("play")->click();
    EXPECT_EQ(queue()->currentItemIndex(), 1);
    table()->selectionModel()->clear();
    queue()->setCurrentItem(queue()->itemAtIndex(2), false);
    button("play")->click();
    EXPECT_EQ(queue()->currentItemIndex(), 2);
}

TEST_F(MainWindowCommands, AddedFilesGoBelowTheSelectionAndTheFolderIsRemembered)
{
    QSettings().remove("lastOpenFolder");
    addItems(4);
    TempDir chosen;
    for (const char* name : {"x.mkv", "y.mkv"})
    {
        QFile file(QString::fromStdString(chosen.file(name)));
        file.open(QIODevice::WriteOnly);
    }
    const QString folderUrl = QUrl::fromLocalFile(QString::fromStdString(chosen.path())).toString();

    // Cancelled: nothing added, nothing stored.
    {
        ModalDriver<QFileDialog> cancel([](QFileDialog* dialog) {
            EXPECT_EQ(dialog->windowTitle(), "Open File");
            dialog->reject();
        });
        button("addItems")->click();
        EXPECT_EQ(cancel.seen, 1);
    }
    EXPECT_EQ(names(), QStringList({"0", "1", "2", "3"}));
    EXPECT_FALSE(QSettings().contains("lastOpenFolder"));

    // With row 2 selected the two files go in at row 3; the folder is stored.
    select({2});
    {
        ModalDriver<QFileDialog> choose([&](QFileDialog* dialog) {
            dialog->setDirectory(QString::fromStdString(chosen.path()));
            dialog->findChild<QLineEdit*>("fileNameEdit")->setText("\"x.mkv\" \"y.mkv\"");
            static_cast<QDialog*>(dialog)->accept();
        });
        button("addItems")->click();
        EXPECT_EQ(choose.seen, 1);
    }
    EXPECT_EQ(names(), QStringList({"0", "1", "2", "x.mkv", "y.mkv", "3"}));
    EXPECT_EQ(QSettings().value("lastOpenFolder").toString(), folderUrl);

    // The next time the dialog opens in that folder; with nothing selected files go at the end.
    table()->selectionModel()->clear();
    QString openedIn;
    {
        ModalDriver<QFileDialog> choose([&](QFileDialog* dialog) {
            openedIn = dialog->directoryUrl().toString();
            dialog->findChild<QLineEdit*>("fileNameEdit")->setText("x.mkv");
            static_cast<QDialog*>(dialog)->accept();
        });
        button("addItems")->click();
        EXPECT_EQ(choose.seen, 1);
    }
    EXPECT_EQ(openedIn, folderUrl);
    EXPECT_EQ(names(), QStringList({"0", "1", "2", "x.mkv", "y.mkv", "3", "x.mkv"}));
}

TEST_F(MainWindowCommands, DeleteKeyRemovesTheSelectedRowsAndKeepsOneSelected)
{
    addItems(6);
    table()->setFocus();
    select({1, 2, 4});
    QTest::keyClick(table(), Qt::Key_Delete);
    EXPECT_EQ(names(), QStringList({"0", "3", "5"}));
    const QList<int> left = selectedRows();
    EXPECT_LE(left.size(), 1);
    for (int row : left)
        EXPECT_LT(row, 3);

    // Backspace does the same; removing the last rows leaves nothing selected beyond the table.
    select({1, 2});
    QTest::keyClick(table(), Qt::Key_Backspace);
    EXPECT_EQ(names(), QStringList({"0"}));
    for (int row : selectedRows())
        EXPECT_LT(row, 1);

    // Other keys remove nothing.
    select({0});
    QTest::keyClick(table(), Qt::Key_A);
    EXPECT_EQ(names(), QStringList({"0"}));

    // The button removes the selection as well.
    select({0});
    button("deleteSelectedPlayQueueRows")->click();
    EXPECT_TRUE(names().isEmpty());
    EXPECT_TRUE(selectedRows().isEmpty());
}

TEST_F(MainWindowCommands, ReturnAndDoubleClickPlayTheRowSpaceStartsNothing)
{
    addItems(3);
    table()->setFocus();
    select({2});
    QTest::keyClick(table(), Qt::Key_Space);
    EXPECT_FALSE(queue()->currentItem());
    QTest::keyClick(table(), Qt::Key_Return);
    EXPECT_EQ(queue()->currentItemIndex(), 2);
    select({0});
    QTest::keyClick(table(), Qt::Key_Enter);
    EXPECT_EQ(queue()->currentItemIndex(), 0);

    emit table()->doubleClicked(table()->model()->index(1, 1));
    EXPECT_EQ(queue()->currentItemIndex(), 1);
    // An index without a row changes nothing.
    emit table()->doubleClicked(QModelIndex());
    EXPECT_EQ(queue()->currentItemIndex(), 1);
}

namespace {

// What the context menu offered, by entry text ("-" for a separator), and whether each was
// enabled; the chosen entry, if any, is triggered.
struct MenuSeen
{
    QStringList entries;
    QStringList enabled;
    QPoint at;
};

MenuSeen openContextMenu(QTableView* table, const QPoint& point, const QString& choose = QString())
{
    MenuSeen seen;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&]() {
        QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible() || !seen.entries.isEmpty())
            return;
        seen.at = menu->pos();
        QAction* chosen = nullptr;
        for (QAction* action : menu->actions())
        {
            seen.entries.append(action->isSeparator() ? QString::fromLatin1("-") : action->text());
            if (action->isEnabled() && !action->isSeparator())
                seen.enabled.append(action->text());
            if (action->text() == choose)
                chosen = action;
        }
        if (chosen)
            chosen->trigger();
        menu->close();
    });
    look.start(10);
    QContextMenuEvent event(QContextMenuEvent::Mouse, point, table->viewport()->mapToGlobal(point));
    QApplication::sendEvent(table->viewport(), &event);
    return seen;
}

} // namespace

TEST_F(MainWindowCommands, ContextMenuOffersRowEntriesOnlyOverARow)
{
    _closer.reset(); // the menus here are looked at before they close
    const QStringList all = {"Play", "Play from Beginning", "Remove", "-", "Select All", "-", "Show in File Manager"};
    PelloroTest::StderrCapture stderrText;
    const MenuSeen empty = openContextMenu(table(), belowRows());
    EXPECT_EQ(empty.entries, all);
    EXPECT_TRUE(empty.enabled.isEmpty()) << empty.enabled.join(",").toStdString();

    addItems(3);
    const MenuSeen below = openContextMenu(table(), belowRows());
    EXPECT_EQ(below.enabled, QStringList({"Select All"}));
    // The menu opens at the pointer, not a header's height above it.
    EXPECT_EQ(below.at, table()->viewport()->mapToGlobal(belowRows()));

    const MenuSeen onRow = openContextMenu(table(), rowPoint(1));
    EXPECT_EQ(onRow.enabled,
              QStringList({"Play", "Play from Beginning", "Remove", "Select All", "Show in File Manager"}));
    stderrText.restore();
    EXPECT_NE(stderrText.text().find("Popup menu at index: -1\n"), std::string::npos) << stderrText.text();
    EXPECT_NE(stderrText.text().find("Popup menu at index: 1\n"), std::string::npos) << stderrText.text();

    openContextMenu(table(), belowRows(), "Select All");
    EXPECT_EQ(selectedRows(), QList<int>({0, 1, 2}));

    openContextMenu(table(), rowPoint(2), "Play");
    EXPECT_EQ(queue()->currentItemIndex(), 2);

    // "Remove" takes the selection, not only the row under the pointer.
    select({0, 1});
    openContextMenu(table(), rowPoint(2), "Remove");
    EXPECT_EQ(names(), QStringList({"2"}));
}

namespace {

// Records the events that pass it.
class EventSpy : public QObject
{
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonRelease)
            releases.append(static_cast<QMouseEvent*>(event)->button());
        return false;
    }

    QList<Qt::MouseButton> releases;
};

} // namespace

TEST_F(MainWindowCommands, RightButtonReleaseOnTheEmptyAreaNeverReachesTheTable)
{
    addItems(2);
    QWidget* viewport = table()->viewport();
    // Filters run last-installed first: the window's ahead of the spy, the table after both.
    EventSpy spy;
    viewport->removeEventFilter(_shown.window.get());
    viewport->installEventFilter(&spy);
    viewport->installEventFilter(_shown.window.get());

    struct Case
    {
        const char* what;
        QPoint point;
        Qt::MouseButton button;
        bool reaches;
    };
    const Case cases[] = {
        {"right, empty area", belowRows(), Qt::RightButton, false},
        {"right, over a row", rowPoint(0), Qt::RightButton, true},
        {"left, empty area", belowRows(), Qt::LeftButton, true},
    };
    for (const Case& c : cases)
    {
        spy.releases.clear();
        QMouseEvent release(QEvent::MouseButtonRelease, c.point, viewport->mapToGlobal(c.point), c.button,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &release);
        EXPECT_EQ(spy.releases.size(), c.reaches ? 1 : 0) << c.what;
    }
    viewport->removeEventFilter(&spy);
}
