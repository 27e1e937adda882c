// "Find Subtitles": searches the online subtitle service for subtitles of one play-queue item
// by its movie hash, lists them by language, and downloads the chosen one beside the media
// file, where the subtitle finder analyses it and the playback settings take it as the item's
// subtitle. Keeps its login alive while open and ends it when destroyed. Owned by its opener;
// user-interface thread only.
#pragma once

#include "App/XMLRPCError.h"
#include "App/XMLRPCValue.h"
#include "Common/PlayQueueItem.h"
#include "Server/Core/Logging.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <QDialog>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <string>

class QStandardItemModel;
class QTimer;
class Ui_FindSubtitlesDialog;

namespace Vantrell {
namespace Pelloro {

class FindSubtitlesDialog : public QDialog
{
    Q_OBJECT
    TAVR_DECLARE_LOGGING("pelloro.subtitles")

public:
    // Item data roles of a row's first item.
    enum Role
    {
        ROLE_ID = Qt::UserRole + 1,       // "IDSubtitleFile"
        ROLE_LANGUAGE = Qt::UserRole + 2, // "ISO639"
        ROLE_ENCODING = Qt::UserRole + 3, // "SubEncoding"
        ROLE_FORMAT = Qt::UserRole + 4    // "SubFormat"
    };

    // At most this much of a downloaded subtitle is inflated.
    static constexpr size_t MAX_SUBTITLE_SIZE = 16 * 1024 * 1024;

    // Builds the window and starts the search at once.
    FindSubtitlesDialog(QWidget* parent, PlayQueueItem::Ptr item);
    ~FindSubtitlesDialog() override;

    // Downloads the selected row; the window closes once the subtitle is saved.
    void accept() override;

    // The service's movie hash of a file (upper-case hexadecimal) and its size in decimal;
    // false when the file cannot be read.
    static bool movieHash(const Foundation::String& path, Foundation::String& hash, Foundation::String& size);

    // The bytes of a download's payload: Base64 of gzip. Stops at MAX_SUBTITLE_SIZE and at the
    // first decoding fault, keeping what was inflated before.
    static std::string decodePayload(const Foundation::String& payload);

    // The service's own search page for the media file's base name.
    static QUrl webSearchURL(const Foundation::String& webHost, const Foundation::String& mediaPath);

private:
    typedef Foundation::Vector<XMLRPC::Value> Values;

    void findAvailableSubtitles();
    void updateButtons();
    void enterBusyState();
    void leaveBusyState();
    void showErrorMessage(const Foundation::String& text);
    // The extension of a saved subtitle; empty for a format that cannot name a file.
    Foundation::String extensionForFormat(const Foundation::String& format);
    bool decompressAndSaveSubtitles(const Foundation::String& payload, const Foundation::String& language,
                                    const Foundation::String& encoding, const Foundation::String& format);

    // The conversation with the service.
    void login(const std::function<void()>& continuation);
    void sendPing();
    void logout();
    bool checkResponse(const Values& values);
    void handleError(const XMLRPC::Error& error);
    void searchSubtitles();
    void downloadSubtitles(const Foundation::String& id, const Foundation::String& language,
                           const Foundation::String& encoding, const Foundation::String& format);
    void showSearchResults(const Values& values);
    int callService(const Foundation::String& method, const Values& params,
                    const std::function<void(const Values&)>& onResult,
                    const std::function<void(const XMLRPC::Error&)>& onError);

    Ui_FindSubtitlesDialog* ui;
    int requestId;
    PlayQueueItem::Ptr item;
    Foundation::String token;
    QTimer* pingTimer;
    QStandardItemModel* model;
    // The endpoint, read from the application preferences when the dialog opens.
    Foundation::String hostName;
    int port;
    Foundation::String webHostName;
};

} // namespace Pelloro
} // namespace Vantrell
