/*
 * Checks that items survive the way through JsonSerializer and JsonDeserializer, and which fields
 * appear in the JSON on the way. Binary property values can go inline or into a buffer table
 * beside the JSON, and the reader must then be given the same table the writer filled. Null items,
 * unreadable identifier texts and a field of the wrong type cover the edges.
 */
#include "Server/Core/Item.h"
#include "Server/Core/JsonDeserializer.h"
#include "Server/Core/JsonSerializer.h"

#include <gtest/gtest.h>

using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Model::Item;
using Vantrell::Halvern::Model::ItemId;
using Vantrell::Halvern::Model::JsonDeserializer;
using Vantrell::Halvern::Model::JsonSerializer;
using Vantrell::Halvern::Model::MediaInfo;
using Vantrell::Halvern::Model::Value;

TEST(ItemJson, TheSourceIdentifierIsWrittenOnlyWhenNotEmpty)
{
    JsonSerializer serializer;
    Item::Ptr item = new Item;
    item->itemId = ItemId("loader", "server");
    Json::Value json;
    // The same JSON value is reused by the later calls, so each of them must replace what the one
    // before it left.
    serializer.serializeItem(item, json, nullptr);
    EXPECT_FALSE(json.isMember("originalItemId"));
    EXPECT_FALSE(json.isMember("originalResourceHash"));
    EXPECT_TRUE(json["itemId"].isString());
    EXPECT_TRUE(json.isMember("mediaInfo"));
    // Missing media info is written as an explicit null, whereas the empty source identifier and
    // hash are left out altogether.
    EXPECT_TRUE(json["mediaInfo"].isNull());

    // An identifier with only properties is not empty.
    item->originalItemId.setProperty("path", Value("/a.mkv"));
    serializer.serializeItem(item, json, nullptr);
    EXPECT_TRUE(json["originalItemId"].isString());
    EXPECT_EQ(ItemId::deserialize(json["originalItemId"].asString()), item->originalItemId);

    serializer.serializeItem(Item::Ptr(), json, nullptr);
    EXPECT_TRUE(json.isNull());
    EXPECT_FALSE(JsonDeserializer().deserializeItem(Json::Value(), nullptr));
}

TEST(ItemJson, ReadingBackGivesAnEqualItem)
{
    Item::Ptr item = new Item;
    item->itemId = ItemId("loader", "server");
    item->itemId.setProperty("n\xc3\xa4me", Value("v"));
    item->originalItemId = ItemId("source", "server");
    item->originalResourceHash = "0123456789abcdef0123456789abcdef01234567";
    item->itemClass = "movie";
    item->setProperty("title", Value("T\xc3\xaftle"));
    item->setProperty("count", Value(3));
    // The 123456 microseconds are there to be lost: the JSON keeps whole seconds, so the copy is
    // compared with the bare 1700000000 seconds below.
    item->setProperty("added", Value(Poco::Timestamp(1700000000LL * 1000000 + 123456)));
    item->setProperty("cover", Value(Buffer::fromHex("010203"), "image/png"));
    item->mediaInfo = new MediaInfo;
    item->mediaInfo->addStream(new MediaInfo::Stream(MediaInfo::Stream::Type(1), "video"));

    for (bool table : {false, true})
    {
        SCOPED_TRACE(table ? "bytes beside the JSON" : "bytes inline");
        JsonSerializer::BufferTable buffers;
        Json::Value json;
        JsonSerializer().serializeItem(item, json, table ? &buffers : nullptr);
        // "cover" is the only property holding bytes, so the table gets one entry, or none when
        // the bytes go inline.
        EXPECT_EQ(buffers.size(), table ? 1u : 0u);
        const Item::Ptr copy = JsonDeserializer().deserializeItem(json, table ? &buffers : nullptr);
        // Stops here on a null item, since the lines below dereference it.
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->itemId, item->itemId);
        EXPECT_EQ(copy->originalItemId, item->originalItemId);
        EXPECT_EQ(copy->originalResourceHash, item->originalResourceHash);
        EXPECT_EQ(copy->itemClass, item->itemClass);
        EXPECT_EQ(copy->property("title", Value()), Value("T\xc3\xaftle"));
        EXPECT_EQ(copy->property("count", Value()), Value(3));
        EXPECT_EQ(copy->property("added", Value()), Value(Poco::Timestamp(1700000000LL * 1000000)));
        EXPECT_EQ(copy->property("cover", Value()), item->property("cover", Value()));
        ASSERT_TRUE(copy->mediaInfo);
        ASSERT_EQ(copy->mediaInfo->streams.size(), 1u);
        EXPECT_EQ(copy->mediaInfo->streams[0]->name, "video");
    }
}

TEST(ItemJson, IdentifierTextsThatNameNothingGiveEmptyIdentifiers)
{
    Json::Value json;
    json["itemId"] = "not an identifier";
    json["itemClass"] = "x";
    const Item::Ptr item = JsonDeserializer().deserializeItem(json, nullptr);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->itemId.isEmpty());
    EXPECT_TRUE(item->originalItemId.isEmpty());
    EXPECT_FALSE(item->mediaInfo);

    // An identifier text that cannot be read is tolerated, but an array where the class text
    // belongs makes the whole read throw.
    json["itemClass"] = Json::Value(Json::arrayValue);
    EXPECT_THROW(JsonDeserializer().deserializeItem(json, nullptr), Json::Exception);
}
