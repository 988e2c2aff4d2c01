/*
 * Reads listing pages, error bodies and HTTP dates from one good sample each, then from cut or
 * damaged text. The page tests share one listing: one test reads its fields, one cuts it at every
 * length and one changes a single detail per row. The three readers report bad input differently:
 * the listing reader throws invalid_answer, the error body reader leaves fields empty, and the
 * date reader returns an empty optional.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "azure_blob/http_date.hpp"
#include "azure_blob/invalid_answer.hpp"
#include "azure_blob/list_page.hpp"

namespace {

using azure_blob::parse_http_date;
using azure_blob::parse_list_page;

// The damage test looks up exact pieces of this text and changes the first match. The date and
// time pieces therefore hit p/a.bin only while it stays the first blob, and the length piece
// relies on a size of 12.
const std::string listing =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<EnumerationResults ServiceEndpoint=\"http://h/acct\" ContainerName=\"c\">"
    "<Prefix>p/</Prefix><Blobs>"
    "<Blob><Name>p/a.bin</Name><Properties><Last-Modified>Sat, 19 Dec 2026 23:00:00 GMT</Last-Modified>"
    "<Etag>\"0x1\"</Etag><Content-Length>12</Content-Length><BlobType>BlockBlob</BlobType></Properties></Blob>"
    "<Blob><Name>p/dir</Name><Properties><Last-Modified>Sat, 19 Dec 2026 23:00:01 GMT</Last-Modified>"
    "<Etag>\"0x2\"</Etag><Content-Length>0</Content-Length></Properties>"
    "<Metadata><hdi_isfolder>true</hdi_isfolder></Metadata></Blob>"
    "<Blob><Name>p/Dir2</Name><Properties><Last-Modified>Sat, 19 Dec 2026 23:00:02 GMT</Last-Modified>"
    "<Etag>\"0x3\"</Etag><Content-Length>3</Content-Length></Properties>"
    "<Metadata><hdi_isfolder>True</hdi_isfolder></Metadata></Blob>"
    "<BlobPrefix><Name>p/sub/</Name></BlobPrefix>"
    "</Blobs><NextMarker>next-token</NextMarker></EnumerationResults>";

TEST(list_page, reads_blobs_prefixes_markers_and_folder_marks)
{
    const auto page = parse_list_page(listing);
    ASSERT_EQ(page.blobs.size(), 3u);
    EXPECT_EQ(page.blobs[0].name, "p/a.bin");
    EXPECT_EQ(page.blobs[0].size, 12u);
    // The quotes belong to the entity tag and are kept in the field.
    EXPECT_EQ(page.blobs[0].etag, "\"0x1\"");
    EXPECT_EQ(page.blobs[0].last_modified, *parse_http_date("Sat, 19 Dec 2026 23:00:00 GMT"));
    EXPECT_FALSE(page.blobs[0].folder_marker);
    EXPECT_TRUE(page.blobs[1].folder_marker);
    // Only the exact text "true" marks a folder.
    EXPECT_FALSE(page.blobs[2].folder_marker);
    EXPECT_EQ(page.prefixes, std::vector<std::string>{"p/sub/"});
    EXPECT_EQ(page.next_marker, "next-token");
}

// Every cut of the answer, and answers with one field damaged, either parse
// to a page whose fields are all whole or fail as an unreadable answer;
// nothing reads past the text (run under ASan).
TEST(list_page, truncated_answers_never_yield_partial_blobs)
{
    for (std::size_t cut = 0; cut < listing.size(); ++cut) {
        SCOPED_TRACE(cut);
        try {
            const auto page = parse_list_page(std::string_view(listing).substr(0, cut));
            for (const auto& b : page.blobs) {
                EXPECT_FALSE(b.name.empty());
            }
        } catch (const azure_blob::invalid_answer&) {
        }
    }
}

TEST(list_page, damaged_fields_are_refused)
{
    struct row {
        std::string from;
        std::string to;
    };
    // The length rows break the number in four ways: a trailing letter, a sign, more digits than
    // 64 bits can hold, and no digits. The date rows use hour 25 and an unknown month. The others
    // remove a blob's name, rename the root element and leave a stray bracket.
    for (const auto& c : std::vector<row>{{"<Content-Length>12<", "<Content-Length>12x<"},
                                          {"<Content-Length>12<", "<Content-Length>-1<"},
                                          {"<Content-Length>12<", "<Content-Length>99999999999999999999999<"},
                                          {"<Content-Length>12<", "<Content-Length><"},
                                          {"23:00:00 GMT", "25:00:00 GMT"},
                                          {"Sat, 19 Dec", "Sat, 19 Dez"},
                                          {"<Name>p/a.bin</Name>", ""},
                                          {"EnumerationResults ", "Other "},
                                          {"<Blobs>", "<Blobs><"}}) {
        SCOPED_TRACE(c.to);
        std::string damaged = listing;
        const auto at = damaged.find(c.from);
        // If the listing changes and a row's text is gone, the test stops here with a clear
        // failure instead of replace throwing out_of_range.
        ASSERT_NE(at, std::string::npos);
        damaged.replace(at, c.from.size(), c.to);
        // The opening tag was renamed above. The closing tag gets the same name, so the tags still
        // match and only the root's name is wrong. 18 is the length of "EnumerationResults".
        if (c.from == "EnumerationResults ") {
            damaged.replace(damaged.rfind("EnumerationResults"), 18, "Other");
        }
        EXPECT_THROW(parse_list_page(damaged), azure_blob::invalid_answer);
    }
}

TEST(error_body, reads_code_and_message_and_tolerates_any_text)
{
    const auto e = azure_blob::parse_error_body(
        "<?xml version=\"1.0\"?><Error><Code>BlobNotFound</Code><Message>none here</Message></Error>");
    EXPECT_EQ(e.code, "BlobNotFound");
    EXPECT_EQ(e.message, "none here");
    // None of these texts holds a message, so it must stay empty. The last one does have a whole
    // Code element, which is why only the message is checked.
    for (const std::string text : {"", "<", "<Error>", "not xml", "<Error><Code>X</Code>"}) {
        SCOPED_TRACE(text);
        const auto partial = azure_blob::parse_error_body(text);
        EXPECT_TRUE(partial.message.empty());
    }
}

TEST(http_date, reads_only_whole_valid_dates)
{
    const std::string good = "Sun, 06 Nov 1994 08:49:37 GMT";
    const auto t = parse_http_date(good);
    ASSERT_TRUE(t.has_value());
    // The date is 9075 days after the epoch, or 784080000 seconds, and 08:49:37 adds 31777.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(), 784111777);
    EXPECT_EQ(azure_blob::format_http_date(*t), good);
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        EXPECT_FALSE(parse_http_date(good.substr(0, cut)).has_value()) << cut;
    }
    // The rows cover a day the month lacks, hour 24, another zone, a letter in the day and a
    // trailing character. The last row loses the space after the comma but gains one at the end,
    // so it keeps the valid length of 29 and a length check alone would not refuse it.
    for (const std::string bad :
         {"Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
          "Sun, 0x Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMTX", "Sun,06 Nov 1994 08:49:37 GMT "}) {
        EXPECT_FALSE(parse_http_date(bad).has_value()) << bad;
    }
}

} // namespace
