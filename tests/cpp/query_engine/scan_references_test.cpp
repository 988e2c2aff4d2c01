// Link and video cells as reference texts.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "heimdall_common/chained_dataset_view.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_engine/scan/scan_references.hpp"
#include "query_engine/session/messages.hpp"
#include "scan_test_support.hpp"

namespace {

using test_columns::memory_column;

// Rows from a list; reading the row `unreadable` fails.
class listed_column final : public memory_column {
public:
    // An `unreadable` of -1 equals no row counted from 0, so a column built with it reads all its
    // rows normally. With 4, the first four rows read as usual and a request for row 4 fails.
    listed_column(std::string name, icm::vector<nd::array> rows, morvenic_core::type type, std::int64_t unreadable)
        : memory_column(std::move(name), nd::impl::make_dynamic_array(std::move(rows)), std::move(type))
        , unreadable_(unreadable)
    {
    }

    // Single-row reads are the one path that can fail. Range requests are not overridden here and
    // go to `memory_column` whatever `unreadable` says.
    async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options options) override
    {
        if (row == unreadable_) {
            // The error travels inside the returned promise instead of being thrown from the call,
            // so the caller meets it when it takes the result.
            return async::make_error_promise<nd::array>(std::make_exception_ptr(std::runtime_error("gone")));
        }
        return memory_column::request_sample(row, options);
    }

private:
    std::int64_t unreadable_;
};

// A view whose schema gives its columns the identifiers 3 and 5.
class numbered_dataset final : public heimdall::dataset_view {
public:
    explicit numbered_dataset(std::vector<std::shared_ptr<heimdall::column_view>> columns)
        : columns_(std::move(columns))
    {
    }
    std::shared_ptr<heimdall::schema_view> schema() const override
    {
        heimdall::schema_view::definitions defs;
        // Identifiers start at 3 and rise by 2, so position 0 gets 3 and position 1 gets 5. They
        // differ from the positions on purpose of the checks: a reference text built from the
        // position would read 0 or 1 and fail the comparisons below.
        std::int32_t id = 3;
        for (const auto& c : columns_) {
            defs.push_back({id, c->name(), c->type(), std::nullopt});
            id += 2;
        }
        return std::make_shared<heimdall::schema_view>(std::move(defs));
    }
    icm::json to_json() const override { return {}; }
    std::int32_t columns_count() const override { return static_cast<std::int32_t>(columns_.size()); }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t i) const override
    {
        // `at` throws std::out_of_range for a bad index. A negative one becomes a huge unsigned
        // value through the cast and is caught in the same way.
        return columns_.at(static_cast<std::size_t>(i));
    }

private:
    std::vector<std::shared_ptr<heimdall::column_view>> columns_;
};

// Stands in for a video cell: `count` rows of two bytes, each byte 7. With a count of 0 the byte
// vector is empty and the shape is {0, 2}, which gives a cell that is present but holds no frames.
nd::array frames(std::int64_t count)
{
    icm::vector<std::uint8_t> bytes(static_cast<std::size_t>(count * 2), 7);
    return nd::impl::make_vector_array_with_shape(std::move(bytes), icm::shape{count, 2});
}

using scan_references = scan_test::with_main_queue;

// Five rows cover the cells that become references and those that become NULL. The two columns are
// checked together because the same row can differ between them: row 4 is NULL as a link and a
// reference as a video.
TEST_F(scan_references, link_and_video_cells_name_the_column_and_row)
{
    const auto text = morvenic_core::type::make_text();
    icm::vector<nd::array> urls;
    urls.push_back(nd::make_string_array("https://example.com/a.jpg"));
    urls.push_back(nd::make_string_array(""));
    // A default-constructed array is a cell without a value, in contrast to the empty text in the
    // row before it.
    urls.push_back(nd::array());
    urls.push_back(nd::make_string_array("s3://bucket/b.jpg"));
    // The explicit length of 2 keeps both characters, a zero byte and an x. Built from the literal
    // alone, the string would stop at the zero byte and repeat the case of row 1.
    urls.push_back(nd::make_string_array(std::string("\0x", 2)));
    icm::vector<nd::array> videos;
    videos.push_back(frames(3));
    videos.push_back(frames(0));
    videos.push_back(nd::array());
    videos.push_back(frames(1));
    videos.push_back(frames(2));
    const morvenic_core::type video = morvenic_core::video_type{};
    query_engine::dataset_view_scan_source source(
        std::make_shared<numbered_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{
            std::make_shared<listed_column>("link", std::move(urls), morvenic_core::type::make_link(text), -1),
            // Row 4 cannot be read: it is still shown as a reference.
            std::make_shared<listed_column>("clip", std::move(videos), video, 4),
        }),
        "morvenic");
    EXPECT_TRUE(source.column_is_link(0));
    EXPECT_TRUE(source.column_is_video(1));
    scan_test::scan_database db;
    auto result = db.ok("SELECT link, clip FROM " + db.expose(source));
    ASSERT_EQ(result->RowCount(), 5u);
    // Each reference reads as the column's schema identifier, then the row. The link column is
    // NULL for the empty text, the missing value and the text starting with a zero byte; the video
    // column is NULL for the frameless and the missing cell.
    const std::vector<std::vector<std::string>> expected = {
        {"MQREF:|3|0", "MQREF:|5|0"}, {"NULL", "NULL"},       {"NULL", "NULL"},
        {"MQREF:|3|3", "MQREF:|5|3"}, {"NULL", "MQREF:|5|4"},
    };
    for (std::size_t r = 0; r < expected.size(); ++r) {
        for (std::size_t c = 0; c < 2; ++c) {
            SCOPED_TRACE("row " + std::to_string(r) + " column " + std::to_string(c));
            // DuckDB's GetValue takes the column first and the row second, the reverse of how
            // `expected` is indexed.
            const auto v = result->GetValue(c, r);
            // A NULL cell is compared as the word NULL, which lets one table of strings describe
            // both kinds of outcome.
            EXPECT_EQ(v.IsNull() ? "NULL" : v.GetValue<std::string>(), expected[r][c]);
        }
    }
    // The link column reaches the engine as BLOB, although its references are read as plain
    // strings above.
    EXPECT_EQ(result->types[0], duckdb::LogicalType::BLOB);
}

TEST_F(scan_references, with_a_row_selection_links_name_the_selected_rows)
{
    icm::vector<nd::array> urls;
    icm::vector<nd::array> tags;
    for (int i = 0; i < 20; ++i) {
        urls.push_back(nd::make_string_array("https://example.com/" + std::to_string(i)));
        // Two of the twenty rows carry the wanted tag, 7 and 12, so their row numbers differ from
        // the positions 0 and 1 they take in the result.
        tags.push_back(nd::make_string_array(i == 7 || i == 12 ? "pick" : "skip"));
    }
    query_engine::dataset_view_scan_source source(
        std::make_shared<numbered_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{
            std::make_shared<listed_column>("link", std::move(urls),
                                            morvenic_core::type::make_link(morvenic_core::type::make_text()), -1),
            std::make_shared<listed_column>("tag", std::move(tags), morvenic_core::type::make_text(), -1),
        }),
        "morvenic");
    scan_test::scan_database db;
    std::string start_message;
    // The hook stores into a local by reference, so it has to be removed before this test returns.
    // It filters by prefix because other messages may pass through it too.
    query_engine::set_message_hook([&](int, const std::string&, const std::string& text) {
        if (text.starts_with("pg_morvenic scan[start]")) {
            start_message = text;
        }
    });
    auto result = db.ok("SELECT link, tag FROM " + db.expose(source) + " WHERE tag = 'pick'");
    query_engine::set_message_hook(nullptr);
    // The rows come from the string-list selection, not from a scan.
    EXPECT_NE(start_message.find("num_rows=2 idx_search=1"), std::string::npos) << start_message;
    ASSERT_EQ(result->RowCount(), 2u);
    // The references name rows 7 and 12 of the source. Had the scan used positions within the
    // selection, the texts would end in 0 and 1.
    EXPECT_EQ(result->GetValue(0, 0).GetValue<std::string>(), "MQREF:|3|7");
    EXPECT_EQ(result->GetValue(0, 1).GetValue<std::string>(), "MQREF:|3|12");
    EXPECT_EQ(result->GetValue(1, 1).GetValue<std::string>(), "pick");
}

// A selection naming the source's end (an index answer at a row the view
// does not show) holds the missing-row marker: its cell is NULL, not a
// reference to a row the source may have gained since.
TEST_F(scan_references, a_selected_marker_row_is_null)
{
    const auto text = morvenic_core::type::make_text();
    icm::vector<nd::array> urls;
    for (int i = 0; i < 4; ++i) {
        urls.push_back(nd::make_string_array("https://example.com/" + std::to_string(i)));
    }
    auto view = std::make_shared<numbered_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{
        std::make_shared<listed_column>("link", std::move(urls), morvenic_core::type::make_link(text), -1),
    });
    // The source wraps the whole view, while the selection set below is a chained view over the
    // same one. The row numbers in the references therefore have to be traced back through the
    // selection.
    query_engine::dataset_view_scan_source source(view, "morvenic");
    morvenic_scan_bind_data bind;
    bind.source = &source;
    morvenic_scan_global_state state;
    // The state is filled by hand, without a query: output column 0 reads source column 0.
    state.column_ids = {0};
    // The source has rows 0 to 3, so 4 is its end and stands for a missing row. It appears twice,
    // in the middle and at the end, to show that a marker does not disturb the cells after it.
    state.row_selection =
        heimdall_common::make_chained_dataset(view, icm::index_mapping_t<long>::list(icm::vector<long>{2, 4, 0, 4}));
    duckdb::Vector cells(duckdb::LogicalType::VARCHAR, 4);
    morvenic_scan_write_link_references(bind, state, 0, 0, cells, 4);
    // The selection {2, 4, 0, 4} gives, cell by cell, row 2, NULL, row 0, NULL. The order is that
    // of the selection, not of the source.
    const std::vector<std::string> expected = {"MQREF:|3|2", "NULL", "MQREF:|3|0", "NULL"};
    for (std::size_t r = 0; r < expected.size(); ++r) {
        SCOPED_TRACE(r);
        const auto v = cells.GetValue(r);
        EXPECT_EQ(v.IsNull() ? "NULL" : v.GetValue<std::string>(), expected[r]);
    }
}

// A type can raise several flags at once: a link to a video is both link and video, and a sequence
// of links is both link and list. An image behind a link does not count as binary.
TEST(scan_source_kinds, binary_link_and_video_flags_follow_the_type)
{
    const morvenic_core::type video = morvenic_core::video_type{};
    const auto image = morvenic_core::type::make_image(nd::type(nd::dtype::uint8, icm::shape{-1, -1, 3}), 0);
    const auto link_to_video = morvenic_core::type::make_link(video);
    const auto links = morvenic_core::type::make_sequence(morvenic_core::type::make_link(image));
    struct kind_case {
        std::string label;
        morvenic_core::type type;
        bool binary;
        bool link;
        bool is_video;
        bool list;
    };
    const kind_case cases[] = {
        {"image", image, true, false, false, false},
        {"link to video", link_to_video, false, true, true, false},
        {"sequence of links", links, false, true, false, true},
        {"video", video, false, false, true, false},
        {"embedding",
         morvenic_core::type::make_embedding(4, nd::dtype::float32, morvenic_core::morvenic_index_type::none), false,
         false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The stored data is the same single integer in every case, so differences between the
        // answers can come from the declared type alone.
        auto source = scan_test::make_source(
            {std::make_shared<memory_column>("c", nd::impl::make_vector_array(icm::vector<std::int64_t>{1}), c.type)});
        EXPECT_EQ(source->column_is_binary(0), c.binary);
        EXPECT_EQ(source->column_is_link(0), c.link);
        EXPECT_EQ(source->column_is_video(0), c.is_video);
        EXPECT_EQ(source->column_is_list(0), c.list);
    }
}

TEST(scan_source_kinds, the_dataset_view_source_answers_from_its_view)
{
    auto source = scan_test::make_source(
        {std::make_shared<memory_column>("a", nd::impl::make_vector_array(icm::vector<std::int64_t>{4, 5}),
                                         morvenic_core::type::make_text())},
        "events");
    EXPECT_EQ(source->column_count(), 1);
    // Valid columns run from 0 to the count less one. Negative numbers do not count back from the
    // end here, unlike the rows passed to `value` below.
    EXPECT_FALSE(source->has_column(-1));
    EXPECT_TRUE(source->has_column(0));
    EXPECT_FALSE(source->has_column(1));
    // The row identifier is the row number itself, and it is not checked against the row count: 7
    // is answered although the source has two rows.
    EXPECT_EQ(source->row_id(7), 7);
    EXPECT_EQ(source->link_dataset_id(), "");
    EXPECT_EQ(source->table_name(), "events");
    EXPECT_EQ(source->row_count(), 2);
    // A negative row counts from the end: with two rows, -1 is row 1, which holds 5.
    EXPECT_EQ(source->value(0, -1).value<std::int64_t>(0), 5);
    // The exception is caught by hand because its text is checked too. Two rows allow -2 to 1, so
    // 2 is the first row refused.
    try {
        (void)source->value(0, 2);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Index 2 is out of range. Allowed range is from -2 to 1.");
    }
    // A source without columns is valid, and even column 0 is then absent.
    auto empty = scan_test::make_source({});
    EXPECT_EQ(empty->column_count(), 0);
    EXPECT_FALSE(empty->has_column(0));
}

} // namespace
