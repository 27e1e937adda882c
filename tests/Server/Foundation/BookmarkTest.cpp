/*
 * Checks how a file location is turned into a small blob and back, first through the converter and
 * then through Bookmark, which adds a fallback path. A path is stored as the letter p followed by
 * its raw bytes, whether or not the file exists. A URL gives data only if it names an existing
 * local file, so a refused URL surfaces later as an empty blob and the fallback. Files are created
 * in a temporary directory, so the existing and missing cases are under the test's control.
 */
#include "Server/Foundation/Bookmark.h"
#include "Server/Foundation/BookmarkConverter.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using Vantrell::Foundation::Bookmark;
using Vantrell::Foundation::BookmarkConverter;
using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::String;
using PelloroTest::TempDir;

namespace {

// Copies by range rather than as a C string, so zero bytes in the data would be kept.
std::string bytesOf(const Buffer& data)
{
    return std::string(data.data().begin(), data.data().end());
}

} // namespace

TEST(BookmarkConverter, PathsBecomeThePlainPathFormWhetherTheyExistOrNot)
{
    TempDir dir;
    std::ofstream(dir.file("here.mkv")) << "x";
    const BookmarkConverter& converter = BookmarkConverter::instance();
    // The last path is never created and holds UTF-8 and a control byte, which shows that the
    // bytes are stored without escaping.
    for (const std::string& path : {dir.file("here.mkv"), dir.file("gone.mkv"), dir.path(),
                                    std::string("/m\xc3\xbcsic/caf\xc3\xa9 p\x01.flac")})
    {
        SCOPED_TRACE(path);
        const Buffer data = converter.filePathToBookmarkData(path);
        EXPECT_EQ(bytesOf(data), "p" + path);
        EXPECT_EQ(converter.pathFromBookmarkData(data, true).str(), path);
        // The flag makes no difference to this form: a missing file's path comes back under both
        // values.
        EXPECT_EQ(converter.pathFromBookmarkData(data, false).str(), path);
    }
}

TEST(BookmarkConverter, OnlyFileURLsOfExistingFilesGiveData)
{
    TempDir dir;
    std::ofstream(dir.file("a b.mkv")) << "x";
    const BookmarkConverter& converter = BookmarkConverter::instance();
    const std::string existing = dir.file("a b.mkv");
    // The %20 must be decoded before the file is looked up, and the blob then holds the path with
    // a real blank.
    const std::string encoded = "file://" + dir.path() + "/a%20b.mkv";

    EXPECT_EQ(bytesOf(converter.urlToBookmarkData(encoded)), "p" + existing);
    EXPECT_EQ(bytesOf(converter.urlToBookmarkData("file://localhost" + dir.path() + "/a%20b.mkv")), "p" + existing);
    // In order: a missing file, another scheme, another host, a malformed escape, an encoded zero
    // byte, text that is no URL, and nothing. Each gives empty data rather than an exception.
    const std::vector<std::string> refused = {
        "file://" + dir.path() + "/missing.mkv", "http://example.invalid" + dir.path() + "/a%20b.mkv",
        "file://otherhost" + dir.path() + "/a%20b.mkv", "file://" + dir.path() + "/a%zzb.mkv",
        "file://" + dir.path() + "/a%00b.mkv", "not a url at all", ""};
    for (const std::string& url : refused)
        EXPECT_TRUE(converter.urlToBookmarkData(url).empty()) << url;
}

TEST(BookmarkConverter, EmptyAndForeignDataLeadNowhere)
{
    const BookmarkConverter& converter = BookmarkConverter::instance();
    EXPECT_EQ(converter.pathFromBookmarkData(Buffer(), true), "");
    const std::string foreign = "book\x00\x01\x02/tmp/x";
    EXPECT_EQ(converter.pathFromBookmarkData(Buffer(foreign.begin(), foreign.end()), true), "");
    // The first byte alone decides the form.
    const std::string marked = "p";
    // The marker is right but no path follows it, so the result is the empty path.
    EXPECT_EQ(converter.pathFromBookmarkData(Buffer(marked.begin(), marked.end()), true), "");
}

TEST(Bookmark, ResolvesToItsPathOrFallsBack)
{
    TempDir dir;
    std::ofstream(dir.file("film.mkv")) << "x";
    EXPECT_EQ(Bookmark::withPath(dir.file("film.mkv"), "/fallback").resolvePath(true).str(), dir.file("film.mkv"));
    EXPECT_EQ(Bookmark::withPath(dir.file("gone.mkv"), "/fallback").resolvePath(false).str(), dir.file("gone.mkv"));
    EXPECT_EQ(Bookmark::withURL("file://" + dir.file("film.mkv"), "/fallback").resolvePath(true).str(),
              dir.file("film.mkv"));
    // Differs from the missing path above: the URL of a missing file yields no data, so there is
    // nothing to resolve and the fallback is used.
    EXPECT_EQ(Bookmark::withURL("file://" + dir.file("gone.mkv"), "/fallback").resolvePath(true), "/fallback");
    EXPECT_EQ(Bookmark::withURL("file://%zz", "/fallback").resolvePath(true), "/fallback");
    EXPECT_EQ(Bookmark::withPath("", "/fallback").resolvePath(true), "/fallback");
}

TEST(Bookmark, StoredBlobAndPathMakeTheSameBookmarkAgain)
{
    const Bookmark original = Bookmark::withPath("/media/show.mkv", "/old/show.mkv");
    const std::string stored = bytesOf(original.data());
    // The blob holds only the marked path, here "p/media/show.mkv", so the fallback has to be
    // stored and passed in separately.
    const Bookmark restored(Buffer(stored.begin(), stored.end()), original.fallbackPath());
    EXPECT_EQ(restored.resolvePath(true), "/media/show.mkv");
    EXPECT_EQ(restored.fallbackPath(), "/old/show.mkv");
    EXPECT_TRUE(restored.data() == original.data());
}
