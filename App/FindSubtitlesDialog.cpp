/*
 * Runs a search and its downloads as a chain of asynchronous service calls: a login, then the
 * search or the download. login joins the steps by taking the next one as a continuation, which
 * runs at once when a token already exists. The busy indicator's animation doubles as the busy
 * flag that accept and updateButtons read. requestId names the request to cancel and is left alone
 * by pings and the logout. The chosen row's item roles feed the download, whose payload is
 * decoded, written beside the media file and handed to the subtitle finder.
 */
#include "App/FindSubtitlesDialog.h"

#include "App/FindSubtitlesItemDelegate.h"
#include "App/SizeProxy.h"
#include "App/Style.h"
#include "App/XMLRPCManager.h"
#include "Common/PlaybackSettings.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Foundation/FileUtil.h"
#include "Server/Subtitles/SubtitleFinder.h"

#include "ui_FindSubtitlesDialog.h"

#include <Poco/Base64Decoder.h>
#include <Poco/InflatingStream.h>
#include <Poco/Path.h>

#include <QDesktopServices>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTimer>

#include <cstdio>
#include <sstream>

namespace Vantrell {
namespace Pelloro {

using Foundation::String;
using XMLRPC::Value;

namespace {

const String URL = "/xml-rpc";
const String USER_AGENT = "Pelloro 1.0.0-beta7";
// Milliseconds, so ten minutes between pings.
const int PING_INTERVAL = 600000;
const char BYTE_ORDER_MARK[] = "\xEF\xBB\xBF";

QString qt(const String& text)
{
    return QString::fromUtf8(text.c_str(), static_cast<int>(text.size()));
}

String fromQt(const QString& text)
{
    return String(text.toUtf8().toStdString());
}

// Plain ranges instead of std::isalpha, which depends on the locale and is undefined for a
// negative char, as UTF-8 bytes can be.
bool isASCIILetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isASCIIAlphanumeric(char c)
{
    return isASCIILetter(c) || (c >= '0' && c <= '9');
}

// A language code from the service may only name a language: 2 or 3 letters.
bool isLanguageCode(const String& code)
{
    if (code.size() < 2 || code.size() > 3)
        return false;
    for (char c : code.str())
        if (!isASCIILetter(c))
            return false;
    return true;
}

// An unknown format becomes the extension: it must not reach outside the file name.
bool isSafeExtension(const String& format)
{
    if (format.empty() || format.size() > 8)
        return false;
    for (char c : format.str())
        if (!isASCIIAlphanumeric(c))
            return false;
    return true;
}

// Adds up to 8192 little-endian 64-bit words from the file's position; a last incomplete
// word is left out.
void addWords(FILE* file, std::uint64_t& hash)
{
    unsigned char word[8];
    // 8192 words of 8 bytes are 65536 bytes; a short read ends the loop early.
    for (int i = 0; i < 8192 && std::fread(word, 1, sizeof(word), file) == sizeof(word); ++i)
    {
        // Starts at the last byte so that word[0] ends up lowest: the bytes 01 02 00 00 00 00 00
        // 00 give 0x0201, whatever the machine's own byte order.
        std::uint64_t value = 0;
        for (int b = 7; b >= 0; --b)
            value = (value << 8) | word[b];
        // Unsigned, so the sum wraps modulo 2^64 by definition; the hash relies on it.
        hash += value;
    }
}

} // namespace

// The order matters: setupUi creates the widgets, setModel creates the selection model, and the
// search starts last because entering the busy state already reads both.
FindSubtitlesDialog::FindSubtitlesDialog(QWidget* parent, PlayQueueItem::Ptr item_)
    : QDialog(parent)
    , ui(nullptr)
    , requestId(-1)
    , item(item_)
    , pingTimer(nullptr)
    , model(nullptr)
    , port(80)
{
    Halvern::Core::InfoUtil& info = Halvern::Core::InfoUtil::instance();
    hostName = info.subtitleServiceHost();
    port = info.subtitleServicePort();
    webHostName = info.subtitleServiceWebHost();

    setStyle(Style::platformStyle());
    ui = new Ui_FindSubtitlesDialog;
    ui->setupUi(this);
    ui->tableView->setStyle(Style::defaultStyle());
    ui->buttonBox->button(QDialogButtonBox::Ok)->setText("Download");
    ui->busyIndicator->setBackgroundColor(Qt::transparent);

    pingTimer = new QTimer(this);
    pingTimer->setSingleShot(false);
    connect(pingTimer, &QTimer::timeout, this, [this]() { sendPing(); });
    pingTimer->start(PING_INTERVAL);

    // Without a logo image the button shows its text.
    const QIcon logo("images:openSubtitlesLogo.png");
    const QList<QSize> logoSizes = logo.availableSizes(QIcon::Normal, QIcon::Off);
    if (!logoSizes.isEmpty())
    {
        ui->openSubtitlesButton->setIcon(logo);
        SizeProxy::setIconSize(ui->openSubtitlesButton, logoSizes.first());
    }
    connect(ui->openSubtitlesButton, &QToolButton::clicked, this,
            [this]() { QDesktopServices::openUrl(webSearchURL(webHostName, item->path())); });

    model = new QStandardItemModel(0, 2, this);
    model->setHorizontalHeaderLabels(QStringList() << "Column1" << "Column2");
    ui->tableView->setModel(model);
    // setModel has just created this selection model. Giving the view another model would replace
    // it and lose both connections below.
    QItemSelectionModel* selection = ui->tableView->selectionModel();
    connect(selection, &QItemSelectionModel::selectionChanged, this, [this]() { updateButtons(); });
    // Keeps the current cell in column 0. NoUpdate moves it without changing the selection, and
    // the second signal this causes arrives with column 0 and stops there.
    connect(selection, &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
        if (current.isValid() && current.column() != 0)
            ui->tableView->selectionModel()->setCurrentIndex(model->index(current.row(), 0),
                                                             QItemSelectionModel::NoUpdate);
    });
    // setItemDelegate does not take ownership, so the view is also made the parent.
    ui->tableView->setItemDelegate(new FindSubtitlesItemDelegate(ui->tableView));
    connect(ui->tableView, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.row() >= 0)
            accept();
    });

    SizeProxy::sync(this, true);
    SizeProxy::apply(this);

    findAvailableSubtitles();
}

FindSubtitlesDialog::~FindSubtitlesDialog()
{
    // The pending request's handlers capture this, so it is cancelled first. logout follows while
    // the token and the endpoint still exist.
    XMLRPC::Manager::instance().cancel(requestId);
    logout();
    delete ui;
}

// --- The window

void FindSubtitlesDialog::findAvailableSubtitles()
{
    ui->label->setText("Searching...");
    XMLRPC::Manager::instance().cancel(requestId);
    login([this]() { searchSubtitles(); });
}

// Download needs an idle dialog and a wholly selected row: selectedRows leaves out a row with only
// some of its cells selected, hence the second test.
void FindSubtitlesDialog::updateButtons()
{
    const bool selected = ui->tableView->selectionModel()->hasSelection() &&
                          !ui->tableView->selectionModel()->selectedRows().isEmpty();
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(!ui->busyIndicator->isAnimating() && selected);
}

void FindSubtitlesDialog::enterBusyState()
{
    ui->busyIndicator->startAnimating();
    updateButtons();
}

// updateButtons reads the animation, so a handler calls it after this, not before.
void FindSubtitlesDialog::leaveBusyState()
{
    ui->busyIndicator->stopAnimating();
}

void FindSubtitlesDialog::showErrorMessage(const String& text)
{
    QMessageBox box(QMessageBox::NoIcon, "Error", qt(text), QMessageBox::Ok, this);
    box.exec();
}

void FindSubtitlesDialog::accept()
{
    // One download at a time.
    if (ui->busyIndicator->isAnimating())
        return;
    const QModelIndexList rows = ui->tableView->selectionModel()->selectedRows(0);
    if (rows.isEmpty())
        return;
    const QModelIndex row = rows.first();
    const String id = fromQt(row.data(ROLE_ID).toString());
    const String language = fromQt(row.data(ROLE_LANGUAGE).toString());
    String encoding = fromQt(row.data(ROLE_ENCODING).toString());
    const String format = fromQt(row.data(ROLE_FORMAT).toString());
    // Of several encodings separated by bars only the first is used: "A|B" becomes "A".
    const size_t bar = encoding.find('|');
    if (bar != String::npos)
        encoding = encoding.substr(0, bar);
    // The strings are copied into the continuation, since a login may have to come first and the
    // row may have changed by the time it runs.
    login([this, id, language, encoding, format]() { downloadSubtitles(id, language, encoding, format); });
}

void FindSubtitlesDialog::showSearchResults(const Values& values)
{
    // Back to idle before checkResponse, which may open a modal box and would otherwise leave the
    // indicator spinning behind it.
    ui->label->setText("Found Subtitles");
    leaveBusyState();
    updateButtons();
    if (!checkResponse(values))
        return;

    model->clear();
    const Value none;
    // A missing data member, or one that is not an array, gives no rows and leads to the hint
    // below.
    const Value data = values[0].get("data", none);
    if (data.type() == Value::TYPE_ARRAY)
    {
        const Value absent = Value(String());
        for (const Value& result : data.arrayValue)
        {
            auto member = [&](const char* name) { return result.get(name, absent).asString().trim(); };
            const String format = member("SubFormat");
            if (format == "vtt")
                continue;
            QStandardItem* language = new QStandardItem(qt(member("LanguageName")));
            language->setData(qt(member("IDSubtitleFile")), ROLE_ID);
            language->setData(qt(member("ISO639")), ROLE_LANGUAGE);
            language->setData(qt(member("SubEncoding")), ROLE_ENCODING);
            language->setData(qt(format), ROLE_FORMAT);
            QStandardItem* release = new QStandardItem(qt(member("MovieReleaseName")));
            model->appendRow(QList<QStandardItem*>() << language << release);
        }
    }

    if (model->rowCount() > 0)
    {
        ui->tableView->setAlternatingRowColors(true);
    }
    else
    {
        const QStringList lines = QStringList()
                                  << QString() << "None, sorry."
                                  << "You can click on the " + qt(webHostName) + " logo and try searching by file name.";
        for (const QString& line : lines)
        {
            QStandardItem* hint = new QStandardItem(line);
            // Unselectable, so a hint cannot enable Download or be picked up by accept.
            hint->setFlags(hint->flags() & ~Qt::ItemIsSelectable);
            model->appendRow(hint);
        }
        ui->tableView->setAlternatingRowColors(false);
    }
    ui->tableView->resizeColumnsToContents();
    // The hint rows go through this sort too and keep their order, because it is already
    // ascending: the empty line, "None", "You".
    ui->tableView->sortByColumn(0, Qt::AscendingOrder);
}

// --- Saving

String FindSubtitlesDialog::extensionForFormat(const String& format)
{
    if (format == "sub" || format == "txt" || format == "mpl")
        return "sub";
    if (format == "srt" || format == "ssa" || format == "ass" || format == "smi" || format == "vtt")
        return format;
    TAVR_WARNING("Unknown subtitle format '%s'", format.c_str());
    // An unknown "abc" becomes the extension "abc"; "a/b" gives an empty string, on which the
    // caller gives up before it touches the disk.
    return isSafeExtension(format) ? format : String();
}

// True only when the file was written, the subtitle finder recognised it and the playback settings
// took it. On false the dialog stays open for another choice.
bool FindSubtitlesDialog::decompressAndSaveSubtitles(const String& payload, const String& language,
                                                     const String& encoding, const String& format)
{
    const std::string bytes = decodePayload(payload);
    const String text = String::withEncoding(bytes.data(), bytes.size(), encoding);

    const String extension = extensionForFormat(format);
    if (extension.empty())
        return false;
    const String code = isLanguageCode(language) ? language : String();
    const Poco::Path media(item->path().str());
    const Poco::Path folder = media.parent();
    const String folderPath = folder.toString();
    // For Movie.mkv, "en" and "srt" this is Movie.en.srt in the media file's folder.
    const Poco::Path target(folder, media.getBaseName() + "." + code.str() + "." + extension.str());
    const String path = target.toString();
    // A second guard behind the checks on language and extension: whatever the name became, its
    // folder must still be the media file's.
    if (target.parent().toString() != folderPath.str())
    {
        TAVR_WARNING("Refusing to save a subtitle outside %s", folderPath.c_str());
        return false;
    }

    // Opening for reading tests whether the file exists. The question has to come before the "w"
    // below, which empties the file.
    if (std::FILE* existing = Foundation::FileUtil::fopen(path, "rb"))
    {
        std::fclose(existing);
        QMessageBox box(QMessageBox::NoIcon, "Confirmation", "Subtitle file for this language already exists. Overwrite?",
                        QMessageBox::Yes | QMessageBox::No, this);
        if (box.exec() != QMessageBox::Yes)
            return false;
    }

    std::FILE* file = Foundation::FileUtil::fopen(path, "w");
    if (!file)
    {
        showErrorMessage("Could not create subtitle file in " + folderPath);
        return false;
    }
    bool written = true;
    // The mark tells later readers that the text is UTF-8. A text that already starts with it gets
    // no second one; a text shorter than three bytes simply compares unequal.
    if (text.str().compare(0, 3, BYTE_ORDER_MARK) != 0)
        written = std::fwrite(BYTE_ORDER_MARK, 1, 3, file) == 3;
    written = written && std::fwrite(text.c_str(), 1, text.size(), file) == text.size();
    // fclose stands first so that it runs even after a failed write. Buffered bytes may be written
    // only now, so its result counts as well.
    written = std::fclose(file) == 0 && written;
    if (!written)
    {
        showErrorMessage("Could not create subtitle file in " + folderPath);
        return false;
    }

    // Works from the path, so the file must be complete and closed by now.
    const Halvern::Subtitles::SubtitleFinder::ReferenceList references =
        Halvern::Subtitles::SubtitleFinder::instance().analyzeSubtitles(item->path(), path);
    if (references.empty())
    {
        showErrorMessage("Could not recognize subtitle format.");
        return false;
    }
    PlaybackSettings::instance().setCustomSubtitleReferences(references);
    return true;
}

std::string FindSubtitlesDialog::decodePayload(const String& payload)
{
    // Base64 first, on its own: a fault inside one of the inflater's reads of a decoding
    // stream would lose everything that read had decoded.
    std::string compressed;
    {
        std::istringstream text(payload.str());
        Poco::Base64Decoder base64(text);
        std::streambuf* decoded = base64.rdbuf();
        try
        {
            // One byte at a time, so that each decoded byte is stored before the next one can
            // throw.
            for (int c = decoded->sbumpc(); c != std::streambuf::traits_type::eof(); c = decoded->sbumpc())
                compressed.push_back(static_cast<char>(c));
        }
        catch (...)
        {
            // Not Base64 from here on: inflate what came before.
        }
    }
    std::istringstream input(compressed);
    Poco::InflatingInputStream gzip(input, Poco::InflatingStreamBuf::STREAM_GZIP);
    std::string bytes;
    char chunk[65536];
    // Through the buffer, not istream::read: a fault inside one read would lose that read's
    // bytes with it.
    std::streambuf* inflated = gzip.rdbuf();
    try
    {
        // sgetc is the call that refills the buffer, and so the one that meets a fault; by then
        // the earlier bytes are already stored. It also ensures that in_avail is above zero below.
        while (bytes.size() < MAX_SUBTITLE_SIZE &&
               inflated->sgetc() != std::streambuf::traits_type::eof())
        {
            // Takes the least of what is buffered, the chunk size and the room left. With 4096
            // bytes buffered and room for 100 it takes 100, and the loop ends at exactly
            // MAX_SUBTITLE_SIZE.
            const std::streamsize count = inflated->sgetn(
                chunk, std::min<std::streamsize>({inflated->in_avail(), static_cast<std::streamsize>(sizeof(chunk)),
                                                  static_cast<std::streamsize>(MAX_SUBTITLE_SIZE - bytes.size())}));
            bytes.append(chunk, static_cast<size_t>(count));
        }
    }
    catch (...)
    {
        // A decoding fault ends the subtitle; what came before it is kept.
    }
    return bytes;
}

QUrl FindSubtitlesDialog::webSearchURL(const String& webHost, const String& mediaPath)
{
    QUrl url;
    url.setScheme("http");
    url.setHost(qt(webHost));
    // DecodedMode takes the name literally: the percent sign in "50% Off" is encoded as %25
    // instead of being read as the start of an escape.
    url.setPath("/en/search2/sublanguageid-all/moviename-" + qt(Poco::Path(mediaPath.str()).getBaseName()),
                QUrl::DecodedMode);
    return url;
}

// --- The service

int FindSubtitlesDialog::callService(const String& method, const Values& params,
                                     const std::function<void(const Values&)>& onResult,
                                     const std::function<void(const XMLRPC::Error&)>& onError)
{
    return XMLRPC::Manager::instance().call(hostName, port, URL, method, params, onResult, onError);
}

// Runs the continuation inside this call when a token exists, otherwise from the reply handler. A
// login that fails or brings no token never runs it.
void FindSubtitlesDialog::login(const std::function<void()>& continuation)
{
    if (!token.empty())
    {
        continuation();
        return;
    }
    const Values params{Value(String()), Value(String()), Value("en"), Value(USER_AGENT)};
    enterBusyState();
    requestId = callService(
        "LogIn", params,
        [this, continuation](const Values& values) {
            // Must come before the continuation, which enters a busy state of its own that this
            // would end.
            leaveBusyState();
            updateButtons();
            if (!checkResponse(values))
                return;
            Value first = values[0];
            token = first["token"].asString();
            if (!token.empty())
                continuation();
        },
        [this](const XMLRPC::Error& error) {
            leaveBusyState();
            handleError(error);
        });
}

void FindSubtitlesDialog::sendPing()
{
    if (token.empty())
        return;
    // The id is not kept, because requestId may hold a running search or download that must stay
    // cancellable. A failed ping shows no message.
    callService("NoOperation", Values{Value(token)}, [](const Values&) {}, [](const XMLRPC::Error&) {});
}

void FindSubtitlesDialog::logout()
{
    if (token.empty())
        return;
    // The handlers capture nothing, because the destructor calls this and a reply may come after
    // the dialog is gone.
    callService("LogOut", Values{Value(token)}, [](const Values&) {}, [](const XMLRPC::Error&) {});
    token.clear();
}

// Shows the failure itself, so callers just return. True also promises that values[0] exists,
// which they go on to read.
bool FindSubtitlesDialog::checkResponse(const Values& values)
{
    String failure;
    if (values.empty())
    {
        failure = webHostName + " server returned empty response.";
    }
    else
    {
        const Value noStatus = Value(String());
        const String status = values[0].get("status", noStatus).asString();
        // Only the first three characters count: "200 OK" passes, "401 Unauthorized" fails, and so
        // does a missing status, which reads as empty.
        if (status.str().compare(0, 3, "200") != 0 && status.str().compare(0, 3, "206") != 0)
            failure = "Call to " + webHostName + " failed with error:\n\n" + status;
    }
    if (failure.empty())
        return true;
    showErrorMessage(failure);
    return false;
}

void FindSubtitlesDialog::handleError(const XMLRPC::Error& error)
{
    showErrorMessage("Call to " + webHostName + " failed with error:\n\n" + error.message);
}

void FindSubtitlesDialog::searchSubtitles()
{
    String hash;
    String size;
    // Runs on the user-interface thread; it reads at most two blocks of 64 KiB, however large the
    // file is.
    if (!movieHash(item->path(), hash, size))
    {
        showErrorMessage("Could not compute file hash.");
        return;
    }
    Value query;
    query["moviehash"] = Value(hash);
    query["moviebytesize"] = Value(size);
    query["sublanguageid"] = Value("all");
    Value queries;
    queries.append(query);
    Value options;
    options["limit"] = Value(500);

    enterBusyState();
    requestId = callService(
        "SearchSubtitles", Values{Value(token), queries, options},
        [this](const Values& values) { showSearchResults(values); },
        [this](const XMLRPC::Error& error) {
            leaveBusyState();
            handleError(error);
        });
}

void FindSubtitlesDialog::downloadSubtitles(const String& id, const String& language, const String& encoding,
                                            const String& format)
{
    Value ids;
    ids.append(Value(id));
    enterBusyState();
    requestId = callService(
        "DownloadSubtitles", Values{Value(token), ids},
        [this, language, encoding, format](const Values& values) {
            leaveBusyState();
            updateButtons();
            if (!checkResponse(values))
                return;
            const Value none;
            const Value& data = values[0].get("data", none);
            if (data.type() != Value::TYPE_ARRAY || data.size() == 0 || !data[0].hasKey("data"))
                return;
            // The base class's accept closes the window; this class's own would start another
            // download.
            if (decompressAndSaveSubtitles(data[0]["data"].asString(), language, encoding, format))
                QDialog::accept();
        },
        [this](const XMLRPC::Error& error) {
            leaveBusyState();
            handleError(error);
        });
}

// Adds up the file length, the words of the first 65536 bytes and those of the last 65536. In a
// file of 100000 bytes the second block begins at 34464 and overlaps the first. A file of 12 bytes
// has no second block: its hash is 12 plus the word in its first 8 bytes.
bool FindSubtitlesDialog::movieHash(const String& path, String& hash, String& size)
{
    std::FILE* file = Foundation::FileUtil::fopen(path, "rb");
    if (!file)
        return false;
    if (fseeko(file, 0, SEEK_END) != 0)
    {
        std::fclose(file);
        return false;
    }
    const off_t length = ftello(file);
    if (length < 0)
    {
        std::fclose(file);
        return false;
    }
    std::uint64_t sum = static_cast<std::uint64_t>(length);
    if (fseeko(file, 0, SEEK_SET) == 0)
        addWords(file, sum);
    // Below 65536 bytes the offset would be negative. At exactly 65536 the same block is added
    // twice.
    if (length >= 65536 && fseeko(file, length - 65536, SEEK_SET) == 0)
        addWords(file, sum);
    std::fclose(file);

    // Room for sixteen digits and the terminator. There is no zero padding: a sum of 255 gives
    // "FF".
    char digits[17];
    std::snprintf(digits, sizeof(digits), "%llX", static_cast<unsigned long long>(sum));
    hash = digits;
    size = String::number(static_cast<long long>(length));
    return true;
}

} // namespace Pelloro
} // namespace Vantrell
