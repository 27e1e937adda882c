/*
 * Checks that a fresh Item is empty, that its properties stay apart from its identifier's, and
 * that it shares its MediaInfo by reference count.
 */
#include "Server/Core/Item.h"

#include <gtest/gtest.h>

using Vantrell::Halvern::Model::Item;
using Vantrell::Halvern::Model::ItemId;
using Vantrell::Halvern::Model::MediaInfo;
using Vantrell::Halvern::Model::Value;

TEST(Item, NewItemIsEmptyAndKeepsItsOwnProperties)
{
    Item::Ptr item(new Item);
    EXPECT_TRUE(item->itemId.isEmpty());
    EXPECT_TRUE(item->originalItemId.isEmpty());
    EXPECT_TRUE(item->itemClass.empty());
    EXPECT_TRUE(item->originalResourceHash.empty());
    EXPECT_FALSE(item->mediaInfo);
    EXPECT_TRUE(item->propertyNames().empty());

    item->itemId = ItemId("fs", "S1");
    item->itemId.setProperty("path", Value("/m.mkv"));
    item->setProperty("title", Value("Film"));
    EXPECT_EQ("Film", item->properties().get("title", Value()).string());
    // Each side is asked for the key set on the other, so one shared property store would fail
    // here.
    EXPECT_FALSE(item->itemId.hasProperty("title")) << "the item's properties are not its identifier's";
    EXPECT_FALSE(item->hasProperty("path"));
}

TEST(Item, ReleasesItsMediaInformation)
{
    MediaInfo::Ptr info(new MediaInfo);
    {
        Item::Ptr item(new Item);
        item->mediaInfo = info;
        // One reference is info and the other is item->mediaInfo; destroying the item at the end
        // of the block drops the second.
        EXPECT_EQ(2, info->referenceCount());
    }
    EXPECT_EQ(1, info->referenceCount());
}
