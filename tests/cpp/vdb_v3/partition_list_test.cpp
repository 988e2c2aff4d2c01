/*
 * Covers two stored forms of a partition list: a JSON document, and a binary stream that also
 * carries changed partitions and their graphs. The JSON tests compare exact written text and read
 * back several document shapes, including records that must be refused. The stream tests build
 * bytes with two small writers and pass them to the parser. They check a full stream, one that
 * ends after the list, and truncated or overlong ones.
 */
#include "vdb_v3/partition_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>

#include "distance/exceptions.hpp"

namespace {

using vdb_v3::impl::partition_metadata;

// Order matters as well as content: the same partitions in another order are not the same list.
bool same(const std::vector<partition_metadata>& a, const std::vector<partition_metadata>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].start != b[i].start || a[i].end != b[i].end) {
            return false;
        }
    }
    return true;
}

TEST(partition_list, is_written_without_space_inside_objects_and_one_after_each_separating_comma)
{
    EXPECT_EQ(vdb_v3::impl::write_partition_list({}), "[]");
    EXPECT_EQ(vdb_v3::impl::write_partition_list({{"part_0", 0, 1000}, {"part_1", 1000, 2000}}),
              R"([{"name":"part_0","start":0,"end":1000}, {"name":"part_1","start":1000,"end":2000}])");
}

TEST(partition_list, reads_arrays_and_object_member_values_in_document_order)
{
    struct row {
        std::string document;
        std::vector<partition_metadata> expected;
    };
    // Member keys of an outer object are ignored in favour of its values, unknown members of a
    // record are skipped, and 5.0 is accepted as the whole number 5. A top-level scalar holds no
    // partitions and gives an empty list.
    const std::vector<row> rows{
        {R"([{"name":"b","start":10,"end":20}, {"name":"a","start":0,"end":10}])", {{"b", 10, 20}, {"a", 0, 10}}},
        {R"({"x": {"name":"part_0","start":0,"end":10}})", {{"part_0", 0, 10}}},
        {R"([{"name":"p","start":5.0,"end":7,"other":true}])", {{"p", 5, 7}}},
        {"7", {}},
        {R"("text")", {}},
        {"[]", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.document);
        EXPECT_TRUE(same(vdb_v3::impl::read_partition_list(boost::json::parse(r.document)), r.expected));
    }
}

TEST(partition_list, refuses_entries_that_are_not_partition_records)
{
    // Each text is valid JSON, so boost::json::parse succeeds and the error, which has the same
    // type as a parse error, must come from reading the records. The last document shows that an
    // object's member must itself be a record, not a nested list.
    for (const std::string document :
         {R"([{"name":"p","start":-1,"end":7}])", R"([{"name":"p","start":2.5,"end":7}])",
          R"([{"name":"p","start":"0","end":7}])", R"([{"name":7,"start":0,"end":7}])", R"([{"start":0,"end":7}])",
          R"([{"name":"p","start":0}])", R"([3])", R"({"a": []})"}) {
        SCOPED_TRACE(document);
        EXPECT_THROW((void)vdb_v3::impl::read_partition_list(boost::json::parse(document)),
                     boost::system::system_error);
    }
}

// Writes the low byte first whatever the host's byte order; 10 becomes the byte 10 followed by
// seven zeros.
void put_u64(std::string& out, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
}

// A record takes 8 bytes for the name length, the name itself and 16 bytes for the range, so
// "part_0" makes 30 bytes.
void put_record(std::string& out, const std::string& name, std::uint64_t start, std::uint64_t end)
{
    put_u64(out, name.size());
    out += name;
    put_u64(out, start);
    put_u64(out, end);
}

TEST(serialized_partitions, parses_the_list_the_changed_partitions_and_their_graphs)
{
    std::string stream;
    put_u64(stream, 2);
    put_record(stream, "part_0", 0, 10);
    put_record(stream, "part_1", 10, 25);
    put_u64(stream, 1);
    put_record(stream, "part_1", 10, 25);
    // No graph count is written. After the changed records comes one length-prefixed graph for
    // each of them, in the same order.
    put_u64(stream, 3);
    stream += "abc";
    const auto parsed = vdb_v3::impl::parse_serialized_partitions(stream);
    EXPECT_TRUE(same(parsed.partitions, {{"part_0", 0, 10}, {"part_1", 10, 25}}));
    EXPECT_TRUE(same(parsed.changed, {{"part_1", 10, 25}}));
    ASSERT_EQ(parsed.graphs.size(), 1u);
    EXPECT_EQ(parsed.graphs[0], "abc");

    // A stream that ends after the list changed nothing.
    std::string list_only;
    put_u64(list_only, 1);
    put_record(list_only, "part_0", 0, 10);
    const auto unchanged = vdb_v3::impl::parse_serialized_partitions(list_only);
    EXPECT_TRUE(same(unchanged.partitions, {{"part_0", 0, 10}}));
    EXPECT_TRUE(unchanged.changed.empty());
    EXPECT_TRUE(unchanged.graphs.empty());
}

TEST(serialized_partitions, refuses_every_truncation_and_counts_beyond_the_stream)
{
    std::string stream;
    put_u64(stream, 1);
    put_record(stream, "part_0", 0, 10);
    put_u64(stream, 1);
    put_record(stream, "part_0", 0, 10);
    put_u64(stream, 4);
    stream += "gra"; // one byte short
    // The loop includes the full length, because the graph announces four bytes and only three are
    // there, so even the whole stream must be refused.
    for (std::size_t cut = 1; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        const auto prefix = std::string_view(stream).substr(0, cut);
        // The one prefix that ends cleanly after the list is a valid stream.
        if (cut == 8 + 8 + 6 + 16) {
            continue;
        }
        EXPECT_THROW((void)vdb_v3::impl::parse_serialized_partitions(prefix), vdb_v3::exception);
    }
    struct row {
        std::string what;
        std::string bytes;
    };
    std::string huge_count;
    // The largest 64-bit value would wrap if it were added to an offset or multiplied by a record
    // size, so a bounds check done that way could let it through.
    put_u64(huge_count, ~0ull);
    std::string huge_name;
    put_u64(huge_name, 1);
    put_u64(huge_name, ~0ull);
    // The list and the changed partitions are both empty, so the graph that follows belongs to no
    // partition and its bytes are left over.
    std::string more_graphs;
    put_u64(more_graphs, 0);
    put_u64(more_graphs, 0);
    put_u64(more_graphs, 1);
    more_graphs += "x";
    for (const auto& r : std::vector<row>{{"a count past the end", huge_count},
                                          {"a name length past the end", huge_name},
                                          {"a graph without a changed partition", more_graphs}}) {
        SCOPED_TRACE(r.what);
        EXPECT_THROW((void)vdb_v3::impl::parse_serialized_partitions(r.bytes), vdb_v3::exception);
    }
}

} // namespace
