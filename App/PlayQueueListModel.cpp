/*
 * Presents the queue as a flat table without keeping a copy: each query reads the queue by row, so
 * a change shows up once a signal makes the view ask again. Dropped URLs are expanded to files and
 * inserted, dragged rows are moved within the queue, and both paths end with a request to select
 * the affected rows. Queue callbacks are turned into repaint signals, with small progress steps
 * held back. The progress share leaves the model as a number in column 0, and the item delegate
 * reads it back from the index to draw a bar in place of text.
 */
#include "App/PlayQueueListModel.h"

#include "App/QtUtils.h"
#include "App/SizeProxy.h"
#include "Common/LastPositionManager.h"

#include "Server/MediaLibrary/FileSystemLoader.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <QCollator>
#include <QFont>
#include <QLocale>
#include <QPainter>
#include <QTableView>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace Vantrell {
namespace Pelloro {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

const char* const ITEMS_FORMAT = "pelloro/items";
const char* const URI_LIST_FORMAT = "text/uri-list";
const int COLUMN_COUNT = 3;
const int BOLD_WEIGHT = 75;
// Smaller progress steps of the current item cause no repaint: 1/32 of the bar.
const float PROGRESS_REPAINT_STEP = 0.03125f;

// Compares the part after the last dot, in lower case, with the loader's list: "/x/Film.MKV" is
// looked up as "mkv". A dot before the last slash belongs to a folder, so "/a.b/film" has no
// extension. Only the path's side is lowered, so a listed extension has to be lower case to match.
bool hasVideoExtension(const std::string& path)
{
    const std::string::size_type dot = path.rfind('.');
    const std::string::size_type slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return false;
    std::string extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const String& known : Halvern::Model::FileSystemLoader::supportedVideoExtensions())
    {
        if (known.str() == extension)
            return true;
    }
    return false;
}

struct FolderEntry
{
    QString name;
    QString path;
};

// The file system lists a folder in no particular order: its entries go in by name as a person
// reads them, in the user's language and with digits as numbers ("Episode 2" before
// "Episode 10"). Names the collation holds equal keep the order of their bytes.
QList<QUrl> inNameOrder(std::vector<FolderEntry>& entries)
{
    // Qt compares plain code points for the C locale, numbers included: a session without a
    // language (C, C.UTF-8) gets the common order of the Unicode collation instead.
    const QLocale locale = QLocale().language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates)
                                                              : QLocale();
    QCollator collator(locale);
    collator.setNumericMode(true);
    // Each name's sort key is computed once and paired with its index, so the sort compares ready
    // keys and moves no entries.
    std::vector<std::pair<QCollatorSortKey, size_t>> keys;
    keys.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        keys.emplace_back(collator.sortKey(entries[i].name), i);
    std::sort(keys.begin(), keys.end(), [&entries](const std::pair<QCollatorSortKey, size_t>& a,
                                                   const std::pair<QCollatorSortKey, size_t>& b) {
        const int order = a.first.compare(b.first);
        if (order != 0)
            return order < 0;
        return entries[a.second].name.toUtf8() < entries[b.second].name.toUtf8();
    });
    QList<QUrl> urls;
    for (const auto& key : keys)
        urls.append(QUrl::fromLocalFile(entries[key.second].path));
    return urls;
}

} // namespace

// --- PlayQueueMimeData

void PlayQueueMimeData::appendItem(AutoPtr<PlayQueueItem> item, int row)
{
    _items.append(Item{row, item});
}

// With no URL format listed, hasUrls() is false for a drag from this table, and dropMimeData goes
// on to its row-moving branch. The items are not serialised: the drop gets them by casting back to
// this class.
QStringList PlayQueueMimeData::formats() const
{
    return QStringList() << QString::fromLatin1(ITEMS_FORMAT);
}

// --- PlayQueueListModel

PlayQueueListModel::PlayQueueListModel(QWidget* parent, AutoPtr<PlayQueue> queue)
    : QAbstractTableModel(parent)
    , _queue(queue)
    , _lastAnnouncedProgress(-1.0f)
{
    // The queue gets the model itself as delegate, so the destructor has to withdraw it before the
    // model is gone.
    _queue->addDelegate(this);
}

PlayQueueListModel::~PlayQueueListModel()
{
    _queue->removeDelegate(this);
}

// A valid parent is a cell, and cells have no children; only the root has rows.
int PlayQueueListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : _queue->itemCount();
}

int PlayQueueListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

// With an initial time of 10, a duration of 110 and a stored position of 25, the playable length
// is 100 and the share 0.25. The result is capped at 1. Without a playable length, any stored
// position counts as fully played. A row outside the queue, or an item without media info, gives
// 0.
double PlayQueueListModel::progress(int row) const
{
    if (row < 0 || row >= _queue->itemCount())
        return 0.0;
    const PlayQueueItem::Ptr item = _queue->itemAtIndex(row);
    const AutoPtr<PlayQueueItem::MediaInfo> info = item->mediaInfo();
    if (!info)
        return 0.0;
    const double position = LastPositionManager::instance()->lastPositionForItem(item->itemIdentifier());
    const double duration = info->initialTime() < info->duration() ? info->duration() - info->initialTime() : 0.0;
    if (duration <= 0.0)
        return position > 0.0 ? 1.0 : 0.0;
    return std::min(1.0, position / duration);
}

// Does not check the row; data() has done so. A negative length shows as "00:00" and fractions of
// a second are cut off.
QVariant PlayQueueListModel::durationText(int row) const
{
    const PlayQueueItem::Ptr item = _queue->itemAtIndex(row);
    const AutoPtr<PlayQueueItem::MediaInfo> info = item->mediaInfo();
    if (info)
    {
        const double length = info->duration() - info->initialTime();
        return formatTime(length > 0.0 ? static_cast<int>(length) : 0);
    }
    // The file is looked up on each query, so the text changes at the next repaint when the file
    // disappears or returns. An item with neither media info nor a failed analysis falls through
    // to "Unknown".
    if (item->analysisFailed())
    {
        struct stat status;
        const bool exists = ::stat(item->path().c_str(), &status) == 0;
        return QString::fromLatin1(exists ? "Unplayable" : "Missing");
    }
    return QString::fromLatin1("Unknown");
}

// Rows are checked against the queue's present length, since an index may be older than the last
// removal. Column 0 returns a double, not text, and drawDisplay of the item delegate depends on
// that.
QVariant PlayQueueListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= _queue->itemCount() || index.column() >= COLUMN_COUNT)
        return QVariant();
    const int row = index.row();
    switch (role)
    {
    case Qt::DisplayRole:
        switch (index.column())
        {
        case 0:
            return progress(row);
        case 1:
            return QString::fromStdString(Poco::Path(_queue->itemAtIndex(row)->path().str()).getFileName());
        default:
            return durationText(row);
        }
    case Qt::TextAlignmentRole:
        if (index.column() == 1)
            return static_cast<int>(Qt::AlignLeft | Qt::AlignVCenter);
        if (index.column() == 2)
            return static_cast<int>(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant();
    case Qt::FontRole:
    {
        // The current item's row is bold in all columns; onCurrentItemChanged makes the view ask
        // for the fonts again.
        QFont font;
        if (row == _queue->currentItemIndex())
            font.setWeight(BOLD_WEIGHT);
        return font;
    }
    default:
        return QVariant();
    }
}

QVariant PlayQueueListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    if (section == 1)
        return QString::fromLatin1("Name");
    if (section == 2)
        return QString::fromLatin1("Duration");
    return QVariant();
}

// Rows can be dragged but do not accept drops themselves; only the root does. A drop therefore
// lands between rows or in the empty area, not on an item.
Qt::ItemFlags PlayQueueListModel::flags(const QModelIndex& index) const
{
    const Qt::ItemFlags base = QAbstractTableModel::flags(index);
    return index.isValid() ? base | Qt::ItemIsDragEnabled : base | Qt::ItemIsDropEnabled;
}

// Removing rows is left to the base class, which removes nothing, so a view tidying up after a
// move cannot take the rows out again. dropMimeData does the whole move.
Qt::DropActions PlayQueueListModel::supportedDropActions() const
{
    return Qt::CopyAction | Qt::MoveAction;
}

// These are the types accepted in a drop, files from outside and the table's own rows; a drag that
// starts here offers only the second.
QStringList PlayQueueListModel::mimeTypes() const
{
    return QStringList() << QString::fromLatin1(URI_LIST_FORMAT) << QString::fromLatin1(ITEMS_FORMAT);
}

// A selected row arrives as one index per cell. Counting column 0 alone records each row once,
// which requires that column to be part of the selection. The receiver of the pointer owns the
// data.
QMimeData* PlayQueueListModel::mimeData(const QModelIndexList& indexes) const
{
    PlayQueueMimeData* data = new PlayQueueMimeData;
    for (const QModelIndex& index : indexes)
    {
        if (index.isValid() && index.column() == 0 && index.row() < _queue->itemCount())
            data->appendItem(_queue->itemAtIndex(index.row()), index.row());
    }
    return data;
}

bool PlayQueueListModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int,
                                      const QModelIndex& parent)
{
    if (action != Qt::CopyAction && action != Qt::MoveAction)
        return true;
    // Qt passes -1 when the drop is not between two rows: it then goes before the parent's row if
    // there is one, otherwise to the end.
    if (row == -1)
        row = parent.isValid() ? parent.row() : rowCount();
    if (data->hasUrls())
    {
        insertItems(data->urls(), true, row);
        return true;
    }
    const PlayQueueMimeData* own = qobject_cast<const PlayQueueMimeData*>(data);
    if (!own)
        return false;
    // Copying rows within the table is accepted but changes nothing.
    if (action == Qt::CopyAction)
        return true;

    // The items now at the dragged rows, in the order they were dragged.
    QList<PlayQueueItem::Ptr> moving;
    // Rows are turned into items before the first move, because each move shifts the rows of
    // others.
    for (const PlayQueueMimeData::Item& record : own->items())
    {
        if (record.row >= 0 && record.row < _queue->itemCount())
            moving.append(_queue->itemAtIndex(record.row));
    }
    // An item from below the target takes the place at row, so the next one has to go one further.
    // Dragging rows 3 and 4 to row 1 asks for positions 1 and then 2. An item from above leaves
    // row as it is, so rows 0 and 1 dragged to row 3 are both moved with target 3. The index is
    // looked up afresh each time, since earlier moves may have changed it.
    for (const PlayQueueItem::Ptr& item : moving)
    {
        const int from = _queue->indexOfItem(item);
        _queue->moveItem(item, row);
        if (from > row)
            ++row;
    }
    // Read only after the last move, when the positions are final, so the selection follows the
    // items.
    QList<int> rows;
    for (const PlayQueueItem::Ptr& item : moving)
        rows.append(_queue->indexOfItem(item));
    announceWholeTable();
    emit layoutChanged();
    emit requestRowSelection(rows);
    return true;
}

// The range spans column 0 only; both callers emit layoutChanged afterwards, which has the view
// refresh the other columns.
void PlayQueueListModel::announceWholeTable()
{
    emit dataChanged(index(0, 0), index(rowCount() - 1, 0));
}

// Files named directly are taken whatever their extension; only those found inside folders are
// filtered. The begin and end calls enclose the change to the queue and are skipped when no file
// is left, as Qt needs a range of at least one row.
void PlayQueueListModel::insertItems(const QList<QUrl>& urls, bool select, int row)
{
    const QList<QUrl> files = processUrls(urls, false);
    const int count = files.size();
    if (count > 0)
        beginInsertRows(QModelIndex(), row, row + count - 1);
    QList<int> inserted;
    Foundation::Vector<PlayQueueItem::Ptr> items;
    items->reserve(static_cast<size_t>(count));
    // row moves on with each file, which is why the insertion below subtracts count: three files
    // at row 2 record rows 2, 3 and 4, leave row at 5 and go in at 5 - 3 = 2.
    for (const QUrl& url : files)
    {
        items->push_back(_queue->newItem(url.toLocalFile().toUtf8().toStdString()));
        inserted.append(row);
        ++row;
    }
    // One save for the whole drop: saving per item rewrites the growing list each time.
    _queue->insertItems(items, row - count);
    announceWholeTable();
    // Applies when the queue holds exactly one item after the insertion, as when a single file is
    // dropped on an empty queue.
    if (count > 0 && _queue->itemCount() == 1)
        _queue->setCurrentItem(_queue->itemAtIndex(0), false);
    if (count > 0)
        endInsertRows();
    emit layoutChanged();
    if (select)
        emit requestRowSelection(inserted);
}

// Collects the items first, since each removal shifts the rows below it and would make the
// remaining indexes point elsewhere.
void PlayQueueListModel::removeItems(const QList<QModelIndex>& indexes)
{
    QList<PlayQueueItem::Ptr> items;
    for (const QModelIndex& index : indexes)
    {
        if (index.isValid() && index.row() < _queue->itemCount())
            items.append(_queue->itemAtIndex(index.row()));
    }
    for (const PlayQueueItem::Ptr& item : items)
        _queue->removeItem(item);
    emit layoutChanged();
}

void PlayQueueListModel::removeAllItems()
{
    _queue->removeAllItems();
    emit layoutChanged();
}

// The record of walked folders lasts for one call: a folder given twice in the same list is
// expanded once, but a later call expands it again.
QList<QUrl> PlayQueueListModel::processUrls(const QList<QUrl>& urls, bool filterByExtension)
{
    WalkedFolders walked;
    return processUrls(urls, filterByExtension, walked);
}

QList<QUrl> PlayQueueListModel::processUrls(const QList<QUrl>& urls, bool filterByExtension, WalkedFolders& walked)
{
    QList<QUrl> accepted;
    for (const QUrl& given : urls)
    {
        const QUrl url = fixURL(given);
        const std::string path = url.toLocalFile().toUtf8().toStdString();
        // Each path has its own try block, so one that fails is logged and the rest still go
        // through. If listing a folder throws, that folder adds nothing.
        try
        {
            struct stat status;
            if (path.empty())
                throw Poco::PathNotFoundException("not a local file");
            if (::stat(path.c_str(), &status) != 0)
                throw Poco::FileException(std::strerror(errno));
            // stat follows symbolic links, so a link counts as the file or folder it leads to.
            // Anything else, such as a socket or device, is passed over without a log entry.
            if (S_ISREG(status.st_mode))
            {
                if (!filterByExtension || hasVideoExtension(path))
                    accepted.append(url);
            }
            else if (S_ISDIR(status.st_mode))
            {
                // A link back to a folder being walked would recurse without end.
                if (!walked.insert(std::make_pair(static_cast<unsigned long>(status.st_dev),
                                                  static_cast<unsigned long>(status.st_ino)))
                         .second)
                    continue;
                // The folder is read to its end before any subfolder is entered. That allows
                // sorting, and the iterator is gone by then, so deep trees do not keep a directory
                // open per level. The recursion always filters by extension, which leaves out the
                // other files lying beside the videos.
                std::vector<FolderEntry> entries;
                Poco::DirectoryIterator end;
                for (Poco::DirectoryIterator entry(path); entry != end; ++entry)
                    entries.push_back(FolderEntry{QString::fromStdString(entry.name()),
                                                  QString::fromStdString(entry.path().toString())});
                accepted.append(processUrls(inNameOrder(entries), true, walked));
            }
        }
        catch (const Poco::Exception& exception)
        {
            TAVR_INFO("Exception while parsing path %s: %s", path.c_str(), exception.displayText().c_str());
        }
    }
    return accepted;
}

// 3599 gives "59:59", 3600 gives "01:00:00" and 3725 gives "01:02:05".
QString PlayQueueListModel::formatTime(int seconds)
{
    if (seconds >= 3600)
        return QString::asprintf("%02d:%02d:%02d", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
    return QString::asprintf("%02d:%02d", seconds / 60, seconds % 60);
}

void PlayQueueListModel::onMediaInfoChanged(PlayQueue::Ptr, PlayQueueItem::Ptr item)
{
    // The item may have left the queue by now, hence the range check. All three columns are
    // announced because the progress share depends on the duration too.
    const int row = _queue->indexOfItem(item);
    if (row >= 0 && row < rowCount())
        emit dataChanged(index(row, 0), index(row, 2));
}

void PlayQueueListModel::onCurrentItemChanged(PlayQueue::Ptr)
{
    // Progress is never so close to -1 that the next report could be held back, so the new item's
    // bar is repainted at once. layoutChanged moves the bold font from the old row to the new one.
    _lastAnnouncedProgress = -1.0f;
    emit layoutChanged();
}

void PlayQueueListModel::onPlaybackInfoChanged(PlayQueue::Ptr)
{
    const int row = _queue->currentItemIndex();
    const float value = static_cast<float>(progress(row));
    // Compares with the last announced value, not the last seen one, so small steps add up: after
    // 0.50, a report of 0.53 is held back and 0.54 is announced. The absolute difference lets a
    // jump backwards through as well.
    if (std::fabs(_lastAnnouncedProgress - value) > PROGRESS_REPAINT_STEP)
    {
        emit dataChanged(index(row, 0), index(row, 0));
        _lastAnnouncedProgress = value;
    }
}

// The table shows nothing of this event or the three below; the main window has its own handlers
// for them.
void PlayQueueListModel::onInvalidPassword(PlayQueue::Ptr, bool) {}

void PlayQueueListModel::onError(PlayQueue::Ptr, const PlaybackControl::Error&) {}

void PlayQueueListModel::onNoDeviceSelected(PlayQueue::Ptr) {}

void PlayQueueListModel::onLoadingChanged(PlayQueue::Ptr) {}

// --- PlayQueueItemDelegate

PlayQueueItemDelegate::PlayQueueItemDelegate(QObject* parent)
    : QItemDelegate(parent)
{
}

QWidget* PlayQueueItemDelegate::scaleWidget() const
{
    return qobject_cast<QWidget*>(parent());
}

void PlayQueueItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const
{
    // Works on a copy without the focus state, so no focus frame is drawn around a single cell.
    QStyleOptionViewItem plain(option);
    plain.state &= ~QStyle::State_HasFocus;
    // The base class calls drawDisplay during paint, so the index is kept for just that long and
    // cleared afterwards, leaving no stale index behind.
    _paintedIndex = index;
    QItemDelegate::paint(painter, plain, index);
    _paintedIndex = QModelIndex();

    const QTableView* view = qobject_cast<const QTableView*>(parent());
    // The last row gets no separator beneath it.
    if (view && view->model() && index.row() < view->model()->rowCount() - 1)
    {
        painter->save();
        painter->setPen(QPen(QColor(0, 0, 0, 30)));
        painter->drawLine(QPoint(option.rect.left(), option.rect.bottom()),
                          QPoint(option.rect.right(), option.rect.bottom()));
        painter->restore();
    }
}

// Column 0 shows a bar, so a width measured from its number would mean nothing. It gets a fixed
// width instead, 37 before scaling, while the height stays that of the base class.
QSize PlayQueueItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize size = QItemDelegate::sizeHint(option, index);
    if (index.column() == 0)
    {
        QWidget* widget = scaleWidget();
        size.setWidth(SizeProxy::dpiScale(widget, 3) + SizeProxy::dpiScale(widget, 4) +
                      SizeProxy::dpiScale(widget, 30));
    }
    return size;
}

void PlayQueueItemDelegate::drawDisplay(QPainter* painter, const QStyleOptionViewItem& option, const QRect& rect,
                                        const QString& text) const
{
    if (_paintedIndex.column() != 0)
    {
        QItemDelegate::drawDisplay(painter, option, rect, text);
        return;
    }
    // Empty text lets the base class fill the background of a selected cell without writing the
    // number.
    QItemDelegate::drawDisplay(painter, option, rect, QString());
    const double value = _paintedIndex.model() ? _paintedIndex.data(Qt::DisplayRole).toDouble() : 0.0;

    QWidget* widget = scaleWidget();
    // A line one pixel wide is shifted by half a pixel so that it covers whole pixels; otherwise
    // antialiasing would spread it over two. At double scale the line is 2 wide and needs no
    // shift.
    const int lineWidth = static_cast<int>(std::floor(SizeProxy::dpiScale(widget, 1.0)));
    const double offset = lineWidth == 1 ? 0.5 : 0.0;
    const QRect& cell = option.rect;
    const int barHeight = SizeProxy::dpiScale(widget, 7);
    // Unscaled, the bar starts 3 from the left and is 7 narrower than the cell, which leaves 4 on
    // the right. It is centred vertically.
    const QRectF outer(cell.left() + offset + SizeProxy::dpiScale(widget, 3),
                       (cell.top() + cell.bottom()) / 2 - barHeight / 2 + offset,
                       (cell.right() - cell.left()) - barHeight, barHeight);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(QBrush(QColor(0, 0, 0, 90)), lineWidth, Qt::SolidLine));
    painter->setBrush(QColor(255, 255, 255, 70));
    const double radius = SizeProxy::dpiScale(widget, 2);
    painter->drawRoundedRect(outer, radius, radius, Qt::AbsoluteSize);

    // Keeps a gap between frame and fill: the inset is 1.5 for a one-pixel line and 3 for a
    // two-pixel line.
    const double inset = lineWidth + 1 - offset;
    const QRectF inner = outer.adjusted(inset, inset, -inset, -inset);
    painter->setPen(QPen(Qt::transparent, 0));
    painter->setBrush(QColor(0, 0, 0, 90));
    // The fill is drawn at full width and clipped to the share, so its left corners stay round and
    // the cut is straight: 0.25 of a 26 wide interior shows 6.5. ReplaceClip discards the clip set
    // before, and restore() brings it back.
    painter->setClipRect(QRectF(inner.x(), inner.y(), value * inner.width(), inner.height()), Qt::ReplaceClip);
    const double innerRadius = SizeProxy::dpiScale(widget, 1.4);
    painter->drawRoundedRect(inner, innerRadius, innerRadius, Qt::AbsoluteSize);
    painter->restore();
}

} // namespace Pelloro
} // namespace Vantrell
