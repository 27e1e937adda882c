/*
 * Compares subtitle references and converts them to and from JSON. serialize and deserialize share
 * their member names and must change together. The type decides which fields travel: a file
 * carries its path and loader properties, an embedded stream its stream name.
 */
#include "Server/Subtitles/SubtitleReference.h"
#include "Server/Subtitles/Language.h"

#include "Server/Core/JsonWriter.h"

#include <json/json.h>

#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

using Foundation::String;

Foundation::String SubtitleReference::languageName() const
{
    if (!_languageName.empty())
        return _languageName;
    return Language::forCode(_languageCode).name;
}

// A new reference is neither a file nor a stream, so until a type is set serialize leaves out the
// path, the loader properties and the stream name.
SubtitleReference::SubtitleReference()
    : _type(Invalid)
{
}

bool SubtitleReference::operator==(const SubtitleReference& other) const
{
    // An empty stored language name equals a stored one that matches the name looked up for the
    // code. Path, properties and stream name count whatever the type is.
    return _type == other._type && _mimeType == other._mimeType && _languageCode == other._languageCode &&
           languageName() == other.languageName() && _name == other._name && _path == other._path &&
           _loaderProperties == other._loaderProperties && _streamName == other._streamName;
}

String SubtitleReference::serialize() const
{
    Json::Value json(Json::objectValue);
    json["type"] = _type;
    json["mime-type"] = _mimeType.str();
    json["language-code"] = _languageCode.str();
    // Only a stored name is written, not the looked-up one. After reading back, the field is empty
    // again and languageName() still follows the code.
    if (!_languageName.empty())
        json["language-name"] = _languageName.str();
    json["name"] = _name.str();
    if (_type == ExternalFile)
    {
        json["path"] = _path.str();
        // With no properties the loop never creates the member; the reader then sees a null value,
        // which has no member names.
        for (const auto& entry : _loaderProperties)
            json["loader-properties"][entry.first.str()] = entry.second.str();
    }
    if (_type == EmbeddedStream)
        json["stream-name"] = _streamName.str();
    return Core::JsonWriter::compact(json);
}

bool SubtitleReference::deserialize(const String& text)
{
    if (text.empty())
        return false;

    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["collectComments"] = false;
    // The builder hands over ownership of the reader, so the pointer frees it on every return.
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors))
        return false;
    // Read-only, so that looking up an absent member never adds it.
    const Json::Value& json = parsed;

    // JsonCpp's conversions throw when a value cannot become the wanted kind, such as an object
    // read as text; the handler below turns that into false.
    try
    {
        // Every member the table names is assigned, so absent ones reset their fields; null
        // reads as the empty text (and as 0 for the type).
        _type = json.isMember("type") ? json["type"].asInt() : Invalid;
        _mimeType = json.get("mime-type", "").asString();
        _languageCode = json.get("language-code", "").asString();
        _languageName = json.get("language-name", "").asString();
        _name = json.get("name", "").asString();
        if (_type == ExternalFile)
        {
            _path = json.get("path", "").asString();
            const Json::Value& properties = json["loader-properties"];
            for (const std::string& key : properties.getMemberNames())
                _loaderProperties[key] = properties[key].asString();
        }
        if (_type == EmbeddedStream)
            _streamName = json.get("stream-name", "").asString();
    }
    catch (const std::exception& error)
    {
        TAVR_WARNING("Error while parsing SubtitleReference: %s", error.what());
        return false;
    }
    return true;
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
