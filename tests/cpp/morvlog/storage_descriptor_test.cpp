/*
 * Checks that a log can be described as JSON and opened again from that text. A shared round trip
 * commits to a log, dumps its description, parses it and reads the commit back through the
 * reopened log, then repeats the reading with a log that has only a reader. The other tests give
 * hand-written descriptions to the two parsing functions to fix precedence, parameter handling and
 * refusals. Tests that create a log install the operation registry first, because stored
 * operations are rebuilt through it.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvlog/log/morvlog.hpp"
#include "morvlog/log/storage_descriptor.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "support.hpp"

namespace {

using morvlog_test::add_block;
using morvlog_test::await;

icm::const_simd_json parse(const std::string& text)
{
    return icm::parse_json(text);
}

// A log made over `writer` with one commit on branch b1, described, reopened
// from the description and read back.
void round_trip(const std::shared_ptr<storage::writer>& writer)
{
    morvlog_test::install_registry();
    std::vector<morvlog::operation_ptr> ops;
    ops.push_back(std::make_unique<add_block>(0));
    auto log = await(morvlog::morvlog::create(writer, std::move(ops), std::string("created")));
    auto main = std::make_shared<morvlog::branch>("b1", "main", 1);
    auto t = log->begin_transaction(main);
    t->operations.push_back(std::make_unique<add_block>(7));
    // ASSERT leaves only this helper, not the calling test, so callers should do nothing after
    // round_trip that relies on its success.
    ASSERT_EQ(await(log->commit(t)), "0000000001m00000000");

    const auto text = morvlog::impl::storage_descriptor_to_json(*log).dump();
    // Dumping the URL as JSON gives it the same quoting and escaping as in the description, which
    // matters for filesystem paths.
    const auto url = icm::json(writer->url()).dump();
    EXPECT_TRUE(text.starts_with("{\"writer\":{\"url\":" + url + ",\"params\":{")) << text;
    EXPECT_NE(text.find("},\"reader\":{\"url\":"), std::string::npos) << text;

    auto reopened = await(morvlog::impl::storage_descriptor_from_json(parse(text)));
    EXPECT_FALSE(reopened->is_read_only());
    const auto s = await(reopened->load_snapshot(std::make_shared<morvlog::branch>("b1", "main", 1)));
    // The creation operation add_block(0) is not counted as a commit, so one entry is expected,
    // and its number 7 tells it from the 0. The size check also guards the indexing and unchecked
    // cast below.
    ASSERT_EQ(s->commits.size(), 1u);
    EXPECT_EQ(static_cast<const add_block&>(*s->commits[0]->operations[0]).n(), 7);

    // Without a writer the description names the reader alone, and reopens
    // read-only.
    auto read_only = std::make_shared<morvlog::morvlog>(writer->get_reader());
    const auto reader_text = morvlog::impl::storage_descriptor_to_json(*read_only).dump();
    EXPECT_TRUE(reader_text.starts_with("{\"reader\":{\"url\":")) << reader_text;
    auto reopened_reader = await(morvlog::impl::storage_descriptor_from_json(parse(reader_text)));
    EXPECT_TRUE(reopened_reader->is_read_only());
    const auto again = await(reopened_reader->load_snapshot(std::make_shared<morvlog::branch>("b1", "main", 1)));
    EXPECT_EQ(again->version, s->version);
}

TEST(storage_descriptor, a_memory_log_reopens_from_its_description)
{
    round_trip(storage::create_writer("mem://descriptor_round_trip/", {}));
}

TEST(storage_descriptor, a_local_log_reopens_from_its_description)
{
    morvlog_test::temp_dir dir;
    round_trip(std::make_shared<storage::filesystem_writer>(dir.root()));
}

TEST(storage_descriptor, a_writer_description_wins_over_the_reader_one)
{
    morvlog_test::install_registry();
    auto writer = storage::create_writer("mem://descriptor_writer_wins/", {});
    await(morvlog::morvlog::create(writer, {}, std::nullopt));
    // The reader comes first in the text and names a scheme that cannot be opened, so success
    // shows that the writer is chosen whatever the key order.
    const auto text = std::string("{\"reader\":{\"url\":\"nowhere://x/\",\"params\":{}},") +
                      "\"writer\":{\"url\":\"mem://descriptor_writer_wins/\",\"params\":{}}}";
    auto log = await(morvlog::impl::storage_descriptor_from_json(parse(text)));
    EXPECT_FALSE(log->is_read_only());
    EXPECT_EQ(log->manager()->writer->url(), "mem://descriptor_writer_wins/");
}

TEST(storage_descriptor, endpoint_parameters_are_read_as_strings_the_last_of_a_name_winning)
{
    const auto d = morvlog::impl::parse_storage_description(
        parse(R"({"url":"s3://bucket/ds/","params":{"region":"eu","endpoint":"e1","region":"us"}})"));
    EXPECT_EQ(d.url, "s3://bucket/ds/");
    EXPECT_EQ(d.params, (std::map<std::string, std::string>{{"endpoint", "e1"}, {"region", "us"}}));
    EXPECT_TRUE(morvlog::impl::parse_storage_description(parse(R"({"url":"mem://x/","params":{}})")).params.empty());
}

TEST(storage_descriptor, malformed_descriptions_are_refused)
{
    // Each entry breaks one rule: url must be present and a string, params must be present and an
    // object, and parameter values must be strings.
    const char* endpoints[] = {
        R"({"params":{}})",
        R"({"url":3,"params":{}})",
        R"({"url":"mem://x/"})",
        R"({"url":"mem://x/","params":[]})",
        R"({"url":"mem://x/","params":{"a":1}})",
    };
    for (const auto* endpoint : endpoints) {
        SCOPED_TRACE(endpoint);
        EXPECT_ANY_THROW(morvlog::impl::parse_storage_description(parse(endpoint)));
    }
    // With neither a writer nor a reader, the call itself throws; nothing is awaited here.
    try {
        (void)morvlog::impl::storage_descriptor_from_json(parse(R"({"branch_id":"b1"})"));
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid JSON for morvlog");
    }
}

TEST(storage_descriptor, a_location_no_provider_serves_fails_the_promise)
{
    // The call stands outside the assertion, so a throw at this point would fail the test: the
    // error has to arrive through the promise.
    auto opening =
        morvlog::impl::storage_descriptor_from_json(parse(R"({"writer":{"url":"nowhere://bucket/ds/","params":{}}})"));
    EXPECT_ANY_THROW(await(std::move(opening)));
}

} // namespace
