/*
 * Covers a commit file's whole path: operations are serialized to JSON lines, encoded into the
 * stored form, decoded, split into lines and parsed back into a commit. Reading starts with
 * commit_from_file, which fills in what the file listing knows, and parse_commit_lines then adds
 * the header and operations using the operation registry. Tests that parse call install_registry
 * before they take the current registry. Damaged input gets as much attention as good input, and
 * the last tests fix version ids and error texts.
 */
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "icm/exception.hpp"
#include "icm/json_wrapper/json_error.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/version_id.hpp"
#include "support.hpp"

namespace {

using morvlog_test::add_block;

TEST(commit_contents, header_and_operation_lines)
{
    std::vector<morvlog::operation_ptr> none;
    // The expected strings fix the exact bytes, including field order and the line feed after
    // every line. Readers depend on that line feed to tell a finished line from a cut one.
    EXPECT_EQ(morvlog::serialize_commit(none, std::string("hi"), 1700000000),
              "{\"commit\":{\"release\":\"4.7.4\",\"clientTimestamp\":1700000000,\"message\":\"hi\"}}\n");
    // An absent message leaves its field out instead of writing null or an empty string.
    EXPECT_EQ(morvlog::serialize_commit(none, std::nullopt, 5),
              "{\"commit\":{\"release\":\"4.7.4\",\"clientTimestamp\":5}}\n");
    std::vector<morvlog::operation_ptr> ops;
    ops.push_back(std::make_unique<add_block>(3, "a\"b"));
    EXPECT_EQ(
        morvlog::serialize_commit(ops, std::nullopt, 5),
        "{\"commit\":{\"release\":\"4.7.4\",\"clientTimestamp\":5}}\n{\"addBlock\":{\"n\":3,\"pad\":\"a\\\"b\"}}\n");
}

TEST(commit_contents, storage_form_by_size)
{
    struct row {
        std::size_t size;
        const char* path;
        const char* stored_path;
        bool compressed;
    };
    // Compression starts at 512 bytes: 511 stays plain, while 512 is compressed and gains the
    // ".lz4" suffix. A path that already ends in the suffix does not get a second one.
    const row rows[] = {
        // Only an empty range marker is stored without content.
        {0, "d/0000000001o00000000.jsonl", "d/0000000001o00000000.jsonl", false},
        {511, "d/0000000001c00000000.jsonl", "d/0000000001c00000000.jsonl", false},
        {512, "d/0000000001c00000000.jsonl", "d/0000000001c00000000.jsonl.lz4", true},
        {5000, "d/0000000001c00000000.jsonl.lz4", "d/0000000001c00000000.jsonl.lz4", true},
    };
    for (const auto& r : rows) {
        const std::string plain(r.size, 'x');
        const auto stored = morvlog::encode_stored_commit(r.path, plain);
        EXPECT_EQ(stored.path, r.stored_path);
        EXPECT_EQ(stored.compressed, r.compressed);
        if (r.compressed) {
            std::uint32_t prefix = 0;
            // The compressed form begins with the plain size in four bytes, copied out with memcpy
            // because the buffer may not be aligned for an integer.
            std::memcpy(&prefix, stored.bytes.data(), 4);
            EXPECT_EQ(prefix, r.size);
            EXPECT_LT(stored.bytes.size(), r.size);
        }
        // Decoding is given the stored path, not r.path. The two differ in the 512 row, and the
        // decoder has no other argument that could tell it the form.
        EXPECT_EQ(morvlog::decode_stored_commit(stored.path, stored.bytes), plain);
    }
}

TEST(commit_contents, damaged_files_fail_to_load)
{
    // 2000 bytes is above the compression limit, so the stored form has the size prefix that the
    // rows below damage.
    const std::string plain(2000, 'y');
    const auto stored = morvlog::encode_stored_commit("d/0000000001c00000000.jsonl", plain);
    struct row {
        const char* what;
        std::string bytes;
    };
    // On a little-endian machine the prefix becomes 0x7fffffff, which is 2147483647 and still
    // positive as a signed 32-bit integer. The block after it is unchanged and holds only 2000
    // bytes.
    std::string huge(stored.bytes.as_string_view());
    huge[0] = huge[1] = huge[2] = '\xff';
    huge[3] = '\x7f';
    // 2000 is 0x7d0, so its low byte goes from 0xd0 to 0xd1 and the prefix claims 2001 bytes. A
    // block that decompresses to a different size than announced must be refused, even when it is
    // off by one.
    std::string shifted(stored.bytes.as_string_view());
    shifted[0] = static_cast<char>(shifted[0] + 1);
    const row rows[] = {
        {"size prefix far beyond the block", huge},
        {"size prefix off by one", shifted},
        {"block cut short", std::string(stored.bytes.as_string_view().substr(0, stored.bytes.size() / 2))},
        {"no room for a prefix", "ab"},
    };
    for (const auto& r : rows) {
        EXPECT_THROW(morvlog::decode_stored_commit(stored.path, base::read_buffer::copy_of(r.bytes)),
                     morvlog::exception)
            << r.what;
    }
}

TEST(commit_contents, an_empty_file_is_damage_unless_it_marks_a_range)
{
    struct row {
        const char* path;
        const char* error;
    };
    // Being empty is accepted here only for the letters o and t with 00000000 after them. The same
    // o with 00000002 is damage, and so are c, m and w with zeros. The ".lz4" suffix makes no
    // difference in either direction, so an empty compressed file needs no size prefix to be
    // accepted as a marker.
    const row rows[] = {
        {"d/0000000001c00000000.jsonl", "Commit file 'd/0000000001c00000000.jsonl' is damaged: it is empty"},
        {"d/0000000001m00000000.jsonl.lz4", "Commit file 'd/0000000001m00000000.jsonl.lz4' is damaged: it is empty"},
        {"d/0000000009o00000002.jsonl", "Commit file 'd/0000000009o00000002.jsonl' is damaged: it is empty"},
        {"d/0000000009w00000000.jsonl", "Commit file 'd/0000000009w00000000.jsonl' is damaged: it is empty"},
        {"d/0000000009u05f5e0ff.jsonl", "Commit file 'd/0000000009u05f5e0ff.jsonl' is damaged: it is empty"},
        {"d/0000000009o00000000.jsonl", nullptr},
        {"d/0000000009t00000000.jsonl.lz4", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        if (r.error == nullptr) {
            EXPECT_EQ(morvlog::decode_stored_commit(r.path, base::read_buffer{}), "");
            continue;
        }
        try {
            (void)morvlog::decode_stored_commit(r.path, base::read_buffer{});
            ADD_FAILURE() << "decoded";
        } catch (const morvlog::exception& e) {
            EXPECT_STREQ(e.what(), r.error);
        }
    }
}

// Every cut and every one-byte change of a stored commit file, plain and
// compressed, either reads as a commit or fails with an error of ours or of
// the JSON accessors.
TEST(commit_contents, cut_and_changed_files_read_or_fail_cleanly)
{
    // The registry must be installed before it is fetched on the next line, since parsing looks
    // operations up in it.
    morvlog_test::install_registry();
    const auto registry = morvlog::current_operation_registry();
    std::vector<morvlog::operation_ptr> ops;
    // Twelve operations with 40 characters of padding each push the text past 512 bytes, so the
    // first form below is compressed. The assertion guards that, because a shorter text would
    // leave the compressed form untested.
    for (int i = 0; i < 12; ++i) {
        ops.push_back(std::make_unique<add_block>(i, std::string(40, 'p')));
    }
    const auto plain = morvlog::serialize_commit(ops, std::string("message"), 1700000000);
    ASSERT_GT(plain.size(), 512u);
    const auto small = morvlog::serialize_commit({}, std::string("m"), 5);
    const std::vector<morvlog::stored_commit> forms = {
        morvlog::encode_stored_commit("d/0000000004c00000000.jsonl", plain),
        morvlog::encode_stored_commit("d/0000000004c00000000.jsonl", small),
    };
    // Runs the full read and tells whether it succeeded. Only the three listed kinds of exception
    // count as a clean failure; any other escapes and fails the test. The third argument of
    // parse_commit_lines is a plain pointer, so the registry held outside must outlive the call.
    const auto read = [&](const std::string& path, const std::string& bytes) {
        try {
            auto c = morvlog::commit_from_file({path, bytes.size(), 1}, 0, {}, "");
            const auto text = morvlog::decode_stored_commit(path, base::read_buffer::copy_of(bytes));
            morvlog::parse_commit_lines(c, morvlog::split_commit_lines(path, text), registry.get());
            return true;
        } catch (const base::exception&) {
            return false;
        } catch (const std::invalid_argument&) {
            return false;
        } catch (const icm::json_error&) {
            // A changed field name or type in an operation line.
            return false;
        }
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.path);
        const std::string whole(form.bytes.as_string_view());
        // The intact file has to read first, or the failures expected below would prove nothing
        // about the cuts.
        ASSERT_TRUE(read(form.path, whole));
        for (std::size_t n = 0; n < whole.size(); ++n) {
            // A cut plain form reads as its whole lines, the unfinished one
            // dropped: the format holds no count of them. An empty file and
            // any cut of the compressed form fail.
            const bool reads = !form.compressed && n > 0;
            // The plain form is a single header line, so a cut at any length from 1 up removes its
            // line feed and leaves no lines at all. It still reads, because parse_commit_lines
            // accepts an empty list.
            EXPECT_EQ(read(form.path, whole.substr(0, n)), reads) << "cut to " << n;
        }
        for (std::size_t i = 0; i < whole.size(); ++i) {
            // 0x01 gives a neighbouring character, such as '5' to '4', and 0x80 turns ASCII into a
            // byte outside it. The result is ignored because some changes are still valid: a
            // timestamp of 4 or a different message letter reads well. What matters is that no
            // unexpected exception gets out.
            for (const unsigned char mask : {0x01, 0x80}) {
                auto changed = whole;
                changed[i] = static_cast<char>(changed[i] ^ mask);
                (void)read(form.path, changed);
            }
        }
    }
}

TEST(commit_contents, reading_lines_into_a_commit)
{
    morvlog_test::install_registry();
    const auto registry = morvlog::current_operation_registry();
    // The last two values are the size and the timestamp from the listing. The 77 must end up in
    // the commit unchanged, whatever the header says.
    const morvlog::commit_file file{"d/0000000003c00000000.jsonl", 10, 77};
    struct row {
        const char* text;
        const char* release;
        std::int64_t client;
        std::optional<std::string> message;
        std::vector<std::int64_t> blocks;
    };
    // The header's clientTimestamp is multiplied by 1000000000, so 2 becomes 2000000000. Without
    // that field the commit keeps the 9 given to commit_from_file, unscaled, and without a release
    // it reports "4.0.3". In the last row the header line carries an operation of its own, which
    // comes before those of later lines, giving 5 and then 6.
    const row rows[] = {
        {"{\"commit\":{\"release\":\"4.7.4\",\"clientTimestamp\":2,\"message\":\"m\"}}\n{\"addBlock\":{\"n\":1,\"pad\":"
         "\"\"}}\n",
         "4.7.4",
         2000000000,
         "m",
         {1}},
        {"{\"commit\":{}}\n", "4.0.3", 9, std::nullopt, {}},
        {"{\"commit\":{\"clientTimestamp\":1},\"addBlock\":{\"n\":5,\"pad\":\"\"}}\n{\"addBlock\":{\"n\":6,\"pad\":"
         "\"\"}}\n",
         "4.0.3",
         1000000000,
         std::nullopt,
         {5, 6}},
    };
    for (const auto& r : rows) {
        auto c = morvlog::commit_from_file(file, 9, std::nullopt, "x");
        // The stem is the file name without its directory and extension.
        EXPECT_EQ(c.stem, "0000000003c00000000");
        EXPECT_EQ(c.timestamp, 77);
        morvlog::parse_commit_lines(c, morvlog::split_commit_lines(file.path, r.text), registry.get());
        EXPECT_EQ(c.release, r.release) << r.text;
        EXPECT_EQ(c.client_timestamp, r.client) << r.text;
        EXPECT_EQ(c.message, r.message) << r.text;
        // A wrong count must stop the test here, since the loop below indexes operations by the
        // expected length.
        ASSERT_EQ(c.operations.size(), r.blocks.size()) << r.text;
        for (std::size_t i = 0; i < r.blocks.size(); ++i) {
            // The unchecked cast holds because every operation in the rows is an addBlock.
            EXPECT_EQ(static_cast<const add_block&>(*c.operations[i]).n(), r.blocks[i]);
        }
    }
    // A file with neither size nor timestamp is refused instead of getting default values.
    EXPECT_THROW(morvlog::commit_from_file({"d/0000000003c00000000.jsonl", {}, {}}, 0, {}, ""),
                 std::bad_optional_access);
}

TEST(commit_contents, malformed_lines)
{
    morvlog_test::install_registry();
    const auto registry = morvlog::current_operation_registry();
    // A last line without its line feed was never finished: the commit
    // reads without it. The bytes are a file of the layout, written by hand.
    const auto unfinished =
        morvlog::split_commit_lines("p", "{\"commit\":{\"release\":\"4.7.4\"}}\n{\"addBlock\":{\"n\":1,\"pad\":\"\"}}");
    ASSERT_EQ(unfinished.size(), 1u);
    auto header_only = morvlog::commit_from_file({"d/0000000003c00000000.jsonl", 1, 1}, 0, {}, "");
    morvlog::parse_commit_lines(header_only, unfinished, registry.get());
    EXPECT_TRUE(header_only.operations.empty());
    EXPECT_EQ(header_only.release, "4.7.4");
    // With the only line unfinished there is nothing left, and that is an empty result, not an
    // error.
    EXPECT_TRUE(morvlog::split_commit_lines("p", "{\"commit\":{}").empty());
    // A blank line between finished lines is an error, unlike an unfinished last line, because it
    // cannot come from a write that was cut short.
    EXPECT_THROW(morvlog::split_commit_lines("p", "{\"commit\":{}}\n\n{\"commit\":{}}\n"), icm::exception);
    auto c = morvlog::commit_from_file({"d/0000000003c00000000.jsonl", 1, 1}, 0, {}, "");
    try {
        // The line is well-formed JSON, so only the registry lookup can reject it. Skipping an
        // unknown operation would silently give a commit with part of its content missing.
        morvlog::parse_commit_lines(c, morvlog::split_commit_lines("p", "{\"dropIt\":{}}\n"), registry.get());
        ADD_FAILURE() << "an unknown operation was accepted";
    } catch (const morvlog::unknown_operation_exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Unknown operation 'dropIt'. Most probably the dataset was generated with the newer version of the "
                  "morvenic. Please try to update the morvenic and read again.");
    }
}

TEST(commit_contents, version_ids)
{
    morvlog::version_chain chain;
    // An empty chain has an id too, with zeros in both parts.
    EXPECT_EQ(morvlog::make_version_id(chain), "0000000000v00000000");
    chain.add_file("0000000001c00000000");
    // The ten digits before the v come from the last file added, and the eight after it change as
    // files are added. The expected values are fixed because a different result would change the
    // ids of existing versions.
    EXPECT_EQ(morvlog::make_version_id(chain), "0000000001v5f2642f7");
    chain.add_file("0000000002c00000000");
    EXPECT_EQ(morvlog::make_version_id(chain), "0000000002v1e88a099");
}

TEST(commit_contents, error_messages)
{
    EXPECT_STREQ(
        morvlog::commit_conflict_exception("main", 90000).what(),
        "Could not reserve a commit base on branch 'main' after 90000 ms of contention; retry the transaction");
    EXPECT_STREQ(morvlog::version_not_found_exception("offset: 7").what(), "The version offset: 7 does not exist");
    EXPECT_STREQ(morvlog::read_only_exception("revert_branch").what(),
                 "Cannot perform 'revert_branch' operation in read-only mode");
    // The exception is kept in a variable because its branch name and new id are checked too.
    // Callers can take them from the accessors without parsing the message.
    const morvlog::branch_identity_changed_exception changed("main", "b2");
    EXPECT_STREQ(changed.what(), "Branch 'main' identity changed (now id 'b2'); handle must re-open");
    EXPECT_EQ(changed.branch_name(), "main");
    EXPECT_EQ(changed.new_branch_id(), "b2");
}

} // namespace
