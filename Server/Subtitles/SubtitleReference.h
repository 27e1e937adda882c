// One subtitle track that playback can use: a subtitle file beside the media or a subtitle
// stream inside it. A plain value, copied freely; its JSON text is the stored form of a
// subtitle choice (media information, playback settings, live requests). Not synchronised.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class SubtitleReference
{
    TAVR_DECLARE_LOGGING("subtitleReference")

public:
    typedef Foundation::Map<Foundation::String, Foundation::String> LoaderProperties;

    // Stored as a number; the values are fixed.
    enum Type
    {
        Invalid = -1,
        ExternalFile = 0,
        EmbeddedStream = 1
    };

    SubtitleReference();

    int type() const { return _type; }
    void setType(int type) { _type = type; }

    const Foundation::String& mimeType() const { return _mimeType; }
    void setMimeType(const Foundation::String& mimeType) { _mimeType = mimeType; }

    const Foundation::String& languageCode() const { return _languageCode; }
    void setLanguageCode(const Foundation::String& code) { _languageCode = code; }

    // The display name as stored (possibly empty).
    const Foundation::String& storedLanguageName() const { return _languageName; }
    void setLanguageName(const Foundation::String& name) { _languageName = name; }
    // The stored name, or else the name of the language of the stored code ("Unknown" when no
    // language has that code).
    Foundation::String languageName() const;

    const Foundation::String& name() const { return _name; }
    void setName(const Foundation::String& name) { _name = name; }

    // The subtitle file; ExternalFile only.
    const Foundation::String& path() const { return _path; }
    void setPath(const Foundation::String& path) { _path = path; }

    // What a loader needs to load the same track again; ExternalFile only.
    const LoaderProperties& loaderProperties() const { return _loaderProperties; }
    LoaderProperties& loaderProperties() { return _loaderProperties; }

    // The stream inside the media file; EmbeddedStream only.
    const Foundation::String& streamName() const { return _streamName; }
    void setStreamName(const Foundation::String& name) { _streamName = name; }

    // The compact JSON text (members in byte order, a line feed at the end).
    Foundation::String serialize() const;

    // Fills this reference from a serialized text. False, with nothing changed, for an empty
    // or unreadable text; false after a warning for a member of the wrong kind (fields read
    // before it keep their new values). Never throws.
    bool deserialize(const Foundation::String& text);

    // Equal when every field is, the language name compared as languageName() gives it.
    bool operator==(const SubtitleReference& other) const;
    bool operator!=(const SubtitleReference& other) const { return !(*this == other); }

private:
    int _type;
    Foundation::String _mimeType;
    Foundation::String _languageCode;
    Foundation::String _languageName;
    Foundation::String _name;
    Foundation::String _path;
    LoaderProperties _loaderProperties;
    Foundation::String _streamName;
};

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
