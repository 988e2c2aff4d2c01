/*
 * Shared support for container tests: it builds small typed arrays, reads container state under
 * the container's lock and opens containers on a temporary directory. The container_test fixture
 * puts a refusing_writer over the filesystem writer and creates the log through it, so a test can
 * fail or hold datafile writes while commit log writes pass. Containers from open() share the
 * fixture's log and branch objects, whereas open_fresh() builds new ones over the same writer.
 * Asynchronous calls go through await, so helpers return finished results.
 */
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "icm/json_wrapper/const_json.hpp"
#include "json_columns.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvlog/log/morvlog.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/json_conversion.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "support/await_promise.hpp"
#include "support/gated_writer.hpp"

namespace morvenic_test {

using test_support::await;
using test_support::failure_text;
using test_support::thrown_text;

inline nd::array ints(std::initializer_list<std::int64_t> values)
{
    // The shape has one dimension, the number of values, so each value is a row.
    return nd::impl::make_vector_array_with_shape<std::int64_t>(icm::vector<std::int64_t>(values),
                                                                icm::shape{static_cast<std::int64_t>(values.size())});
}

inline nd::array text(const std::string& value)
{
    return nd::make_string_array(value);
}

inline nd::array texts(std::initializer_list<std::string> values)
{
    // Each string becomes an array of its own, so rows may differ in length.
    icm::vector<nd::array> rows;
    for (const auto& v : values) {
        rows.push_back(nd::make_string_array(v));
    }
    return nd::impl::make_dynamic_array(std::move(rows));
}

// Copies of parts of a container's state, taken under its lock.
inline morvenic::impl::row_id_index row_ids_of(const morvenic::impl::data_container_base& c)
{
    // The lambda returns by value, so the copy is made while the lock is held; returning a
    // reference would leave the caller reading unlocked state.
    return c.with_state([&] { return c.row_ids(); });
}

inline std::map<std::uint32_t, std::shared_ptr<morvenic::column_view>>
columns_of(const morvenic::impl::data_container_base& c)
{
    // Copies the map and its shared pointers, not the column views, which remain the container's
    // own objects.
    return c.with_state([&] { return c.columns(); });
}

inline morvenic_core::type int_column()
{
    // The empty shape makes each row a single scalar.
    return morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}));
}

// Rows of two int64 values: row r holds (10 r, 10 r + 1).
inline morvenic_core::type pair_column()
{
    return morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{2}));
}

// Appends rows first..first+n-1 of pair_column() values to column "a".
inline void append_pair_rows(morvenic::data_container& c, std::int64_t first, std::int64_t n)
{
    // Values are laid out flat, row after row, to match the shape {n, 2}: first = 3 and n = 2 give
    // 30, 31, 40, 41. Each value thus tells which row it belongs to.
    icm::vector<std::int64_t> values;
    for (std::int64_t r = first; r < first + n; ++r) {
        values.push_back(10 * r);
        values.push_back(10 * r + 1);
    }
    await(c.append_rows(
        {{"a", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(values), icm::shape{n, 2})}}));
}

// The state a handle's reads go by, as text: the runs of row ids and, by
// column name, each block's datafiles with where their rows lie.
inline std::string state_text(const morvenic::data_container& c)
{
    // Everything is read in one with_state call, so the runs and the column indexes describe the
    // same moment.
    return c.with_state([&] {
        std::ostringstream out;
        for (const auto& run : c.row_ids().runs()) {
            out << "run " << run.segment << " count " << run.count << " at " << run.first_position;
            for (const auto& [start, length] : run.intervals) {
                out << " [" << start << "," << length << ")";
            }
            out << "\n";
        }
        // Columns are keyed again by name, so the order of the text does not depend on column ids
        // and two handles can be compared as strings.
        std::map<std::string, std::string> columns;
        for (const auto& [id, column] : c.columns()) {
            std::ostringstream text;
            const auto& index = column->datafile_index();
            text << "files " << index.datafile_count() << " bytes " << index.total_bytes << " weight "
                 << index.total_weight << " rewritten " << index.rewritten_count() << "\n";
            for (const auto& [block, files] : index.blocks) {
                text << " block " << block << " rows " << files.row_count << ":";
                for (const auto& [first, file] : files.datafiles) {
                    // Each datafile reads first row=path@offset+length#rows/bytes, so a changed
                    // location shows up even when the row counts agree.
                    text << " " << first << "=" << file->path << "@" << file->file_offset << "+" << file->file_length
                         << "#" << file.row_count() << "/" << file->bytes;
                }
                text << "\n";
            }
            columns.emplace(column->name(), text.str());
        }
        for (const auto& [name, text] : columns) {
            out << "column " << name << " " << text;
        }
        return out.str();
    });
}

inline std::shared_ptr<morvenic::column_view> column_named(const morvenic::data_container& c, const std::string& name)
{
    return c.column_by_id(c.column_id_by_name(name));
}

// A writer over another one that can be told to refuse, or to hold until
// released, the writes of datafiles (everything outside the commit log's
// directory).
class refusing_writer final : public test_support::gated_writer {
public:
    explicit refusing_writer(std::shared_ptr<storage::writer> inner)
        : gated_writer(std::move(inner), [](const std::string& path) { return path.rfind("_morvenic_log/", 0) != 0; })
    {
    }

    // These are references to the gate's own flags, not copies: setting one takes effect on the
    // gate directly.
    std::atomic<bool>& refuse_datafiles = refuse;
    std::atomic<bool>& hold_datafiles = hold;
};

// A dataset on local files with one data branch "b1".
class container_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_json_columns();
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string.
        std::string pattern = (std::filesystem::temp_directory_path() / "morvenic_container_XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        refusing_ =
            std::make_shared<refusing_writer>(std::make_shared<storage::filesystem_writer>(root_.string() + "/"));
        // Both pointers refer to one object: refusing_ gives tests the flags, writer_ is the plain
        // interface passed to the log.
        writer_ = refusing_;
        // The log is created once here; open_fresh constructs a morvlog over the same writer and
        // does not call create again.
        log_ = await(morvlog::morvlog::create(writer_, {}, std::nullopt));
    }
    void TearDown() override
    {
        // The error_code overload keeps a failed removal from throwing out of the teardown. The
        // log and writer objects still exist at this point and are destroyed later, with the
        // fixture.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // A container over a fresh log and branch object: nothing is shared
    // with the containers made before.
    std::shared_ptr<morvenic::data_container> open_fresh()
    {
        // The writer is still the fixture's, and the new branch object has the same arguments as
        // branch_, so this opens the same stored data through separate objects.
        auto log = std::make_shared<morvlog::morvlog>(std::shared_ptr<storage::writer>(writer_));
        return await(morvenic::data_container::create(std::make_shared<morvlog::branch>("b1", "main", 1), log));
    }
    std::shared_ptr<morvenic::data_container> open() { return await(morvenic::data_container::create(branch_, log_)); }

    // Every value of the column, in row order, as JSON text.
    static std::string rows_of(const morvenic::data_container& c, const std::string& column)
    {
        const auto id = c.column_id_by_name(column);
        const auto n = static_cast<std::int64_t>(c.row_count());
        // With no rows the result is given directly and no empty range is requested.
        if (n == 0) {
            return "[]";
        }
        return nd::to_json(await(c.column_by_id(id)->request_range(0, n, {}, nullptr))).dump();
    }

    std::filesystem::path root_;
    std::shared_ptr<refusing_writer> refusing_;
    std::shared_ptr<storage::writer> writer_;
    std::shared_ptr<morvlog::morvlog> log_;
    std::shared_ptr<morvlog::branch> branch_ = std::make_shared<morvlog::branch>("b1", "main", 1);
};

} // namespace morvenic_test
