/*
 * Edits the rows of an array file by writing a complete new file and renaming it over the old one.
 * Both edits sort the indices, load the old array and give rewrite_beside a lambda that writes the
 * header first and then appends runs of kept rows in order. The new file is finished and closed
 * before the rename, so it is complete when it takes the old name. An empty index list still
 * rewrites the file.
 */
#include "nd/files/array_file_edits.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/random.hpp"
#include "nd/files/array_file_writer.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/raw_data_array.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

namespace impl {

// A dynamic array gets its row count followed by the extents of row 0: 5 rows whose first has
// shape {3, 4} give {5, 3, 4}. The other rows are not looked at, and without rows the result is
// {0}, as there is no row 0 to read.
icm::shape full_shape(const nd::array& a)
{
    if (!a.is_dynamic()) {
        return a.shape();
    }
    const std::uint64_t n = a.size();
    if (n == 0) {
        return icm::shape{0};
    }
    const icm::shape row = a[0].shape();
    std::vector<std::int64_t> extents{static_cast<std::int64_t>(n)};
    extents.insert(extents.end(), row.begin(), row.end());
    return icm::shape(std::span<const std::int64_t>(extents));
}

} // namespace impl

namespace {

constexpr std::string_view name_alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

[[noreturn]] void throw_out_of_range(std::int64_t k, std::uint64_t n)
{
    throw invalid_operation(fmt::format("Index {} is out of range [0-{}]", k, n));
}

void check_index(std::int64_t k, std::uint64_t n)
{
    if (k < 0 || static_cast<std::uint64_t>(k) >= n) {
        throw_out_of_range(k, n);
    }
}

// Writes the edited array to a new file beside `path` through `write`, then
// renames it over `path`. On any failure the new file is removed and the
// error passes on, `path` untouched.
template <typename Write>
void rewrite_beside(const std::filesystem::path& path, Write&& write)
{
    // Made in the same directory so that the rename stays on one filesystem; between two
    // filesystems it would fail.
    const std::filesystem::path temporary = path.parent_path() / base::random_string(100, name_alphabet);
    try {
        array_file_writer writer(temporary.string());
        write(writer);
        writer.finish();
        writer.close();
        std::filesystem::rename(temporary, path);
    } catch (...) {
        // The writer is already destroyed here, as leaving the try block unwinds it. The
        // error_code overload keeps a failed removal from throwing in place of the first error.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
}

std::uint8_t dynamic_byte(const nd::array& a)
{
    return a.is_dynamic() ? 1 : 0;
}

} // namespace

void remove_array_file_rows(const std::filesystem::path& path, std::vector<std::int64_t>& indices)
{
    // Sorting, which the caller sees in its own vector, lets one forward pass copy the runs
    // between removed rows. With 5 rows and indices {3, 1} the header says 3 rows and the ranges
    // [0, 1), [2, 3) and [4, 5) are appended.
    std::sort(indices.begin(), indices.end());
    const nd::array a = load_array(path.string(), false);
    const std::uint64_t n = a.size();
    rewrite_beside(path, [&](array_file_writer& writer) {
        icm::shape shape = impl::full_shape(a);
        std::vector<std::int64_t> extents(shape.begin(), shape.end());
        extents[0] -= static_cast<std::int64_t>(indices.size());
        if (extents[0] < 0) {
            // More indices than rows: some repeat, or lie out of range.
            std::for_each(indices.begin(), indices.end(), [n](std::int64_t k) { check_index(k, n); });
            throw invalid_operation("Trying to write more data, than the actual array requires.");
        }
        writer.write_header(icm::shape(std::span<const std::int64_t>(extents)), a.dtype(), dynamic_byte(a));
        std::uint64_t next = 0;
        for (const std::int64_t k : indices) {
            check_index(k, n);
            const auto row = static_cast<std::uint64_t>(k);
            if (next < row) {
                writer.append(nd::range(a, next, row));
            }
            next = row + 1;
        }
        if (next < n) {
            writer.append(nd::range(a, next, n));
        }
    });
}

void replace_array_file_rows(const std::filesystem::path& path, const nd::array& values,
                             std::vector<std::int64_t>& indices)
{
    // After the sort, row j of values goes to the j-th smallest index, counting from 0.
    std::sort(indices.begin(), indices.end());
    const nd::array a = load_array(path.string(), false);
    const std::uint64_t n = a.size();
    const std::uint64_t replaced = values.size();
    // indices[j] is read for each row of values, so fewer indices would run past the end; surplus
    // ones are not used.
    if (indices.size() < replaced) {
        throw invalid_operation(fmt::format("{} rows to replace at {} indices.", replaced, indices.size()));
    }
    rewrite_beside(path, [&](array_file_writer& writer) {
        writer.write_header(impl::full_shape(a), a.dtype(), dynamic_byte(a));
        std::uint64_t next = 0;
        for (std::uint64_t j = 0; j < replaced; ++j) {
            const std::int64_t k = indices[j];
            check_index(k, n);
            const auto row = static_cast<std::uint64_t>(k);
            if (next < row) {
                writer.append(nd::range(a, next, row));
            }
            writer.append(nd::range(values, j, j + 1));
            next = row + 1;
        }
        if (next < n) {
            writer.append(nd::range(a, next, n));
        }
    });
}

} // namespace nd
