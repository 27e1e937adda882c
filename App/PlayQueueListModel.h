// The play queue as a three-column table: resume progress, file name, and duration or status.
// PlayQueueListModel reads the queue on every query and turns drops into queue operations (files
// and folders from outside, rows moved inside); PlayQueueMimeData carries the rows of a drag
// inside the table; PlayQueueItemDelegate paints the progress bar and the row separators.
// The main window owns one of each; user-interface thread only.
#pragma once

#include "Common/PlayQueue.h"

#include "Server/Core/Logging.h"
#include "Server/Foundation/AutoPtr.h"

#include <QAbstractTableModel>
#include <QItemDelegate>
#include <QList>
#include <QMimeData>
#include <QUrl>

#include <set>
#include <utility>

namespace Vantrell {
namespace Pelloro {

class PlayQueueMimeData : public QMimeData
{
    Q_OBJECT

public:
    struct Item
    {
        int row; // when the drag started
        Foundation::AutoPtr<PlayQueueItem> item;
    };

    void appendItem(Foundation::AutoPtr<PlayQueueItem> item, int row);
    const QList<Item>& items() const { return _items; }

    // "pelloro/items" alone: the rows are no URLs.
    QStringList formats() const override;

private:
    QList<Item> _items;
};

class PlayQueueListModel : public QAbstractTableModel, public PlayQueue::Delegate
{
    Q_OBJECT
    TAVR_DECLARE_LOGGING("pelloro")

public:
    PlayQueueListModel(QWidget* parent, Foundation::AutoPtr<PlayQueue> queue);
    ~PlayQueueListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    Qt::DropActions supportedDropActions() const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;

    // Adds the files of urls (folders expanded) before row; select asks the view to select them.
    void insertItems(const QList<QUrl>& urls, bool select, int row);
    // One index per row.
    void removeItems(const QList<QModelIndex>& indexes);
    void removeAllItems();

    // Files as they are, folders expanded to the files with a video extension at any depth,
    // in the input's order, each folder's entries in natural name order; with filterByExtension also the files given directly must have one.
    // Paths that cannot be examined are logged and left out; a folder already walked (through
    // a symbolic link back to it) is not walked again.
    QList<QUrl> processUrls(const QList<QUrl>& urls, bool filterByExtension);

    // "mm:ss", or "hh:mm:ss" from an hour on.
    static QString formatTime(int seconds);

    // --- PlayQueue::Delegate

    void onMediaInfoChanged(PlayQueue::Ptr queue, PlayQueueItem::Ptr item) override;
    void onCurrentItemChanged(PlayQueue::Ptr queue) override;
    void onPlaybackInfoChanged(PlayQueue::Ptr queue) override;
    void onInvalidPassword(PlayQueue::Ptr queue, bool persistent) override;
    void onError(PlayQueue::Ptr queue, const PlaybackControl::Error& error) override;
    void onNoDeviceSelected(PlayQueue::Ptr queue) override;
    void onLoadingChanged(PlayQueue::Ptr queue) override;

signals:
    void requestRowSelection(const QList<int>& rows);

private:
    typedef std::set<std::pair<unsigned long, unsigned long>> WalkedFolders; // device, inode

    QList<QUrl> processUrls(const QList<QUrl>& urls, bool filterByExtension, WalkedFolders& walked);
    // Column 0: the resume position as a share of the item's playable duration.
    double progress(int row) const;
    QVariant durationText(int row) const;
    void announceWholeTable();

    Foundation::AutoPtr<PlayQueue> _queue;
    float _lastAnnouncedProgress; // -1: none since the current item changed
};

class PlayQueueItemDelegate : public QItemDelegate
{
    Q_OBJECT

public:
    explicit PlayQueueItemDelegate(QObject* parent);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

protected:
    void drawDisplay(QPainter* painter, const QStyleOptionViewItem& option, const QRect& rect,
                     const QString& text) const override;

private:
    // The parent when it is a widget, for the size proxy.
    QWidget* scaleWidget() const;
    // The index being painted: drawDisplay is not given it.
    mutable QModelIndex _paintedIndex;
};

} // namespace Pelloro
} // namespace Vantrell
