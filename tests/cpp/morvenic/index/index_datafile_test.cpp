// One array of index data written as one uncut datafile under the column's
// index prefix, read back by a datafile reader of its own.
#include "morvenic/column/column.hpp"
#include "morvenic/container_fixture.hpp"
#include "morvenic/index/index_datafile.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "morvenic_core/datafile/datafile_reader_factory.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using morvenic_test::await;
using morvenic_test::column_named;
using morvenic_test::int_column;

// The fixture adds one helper to the container tests: it opens a container, gives it an int column
// and hands that column back as the concrete type that write_index_datafile takes.
class index_datafile : public morvenic_test::container_test {
protected:
    std::shared_ptr<morvenic::column> writable_column()
    {
        container_ = open();
        container_->create_column("a", int_column());
        // The column is looked up again by name, and the cast gives null if the object found is
        // not a morvenic::column, so callers check the result before they dereference it.
        return std::dynamic_pointer_cast<morvenic::column>(column_named(*container_, "a"));
    }

    // Held as a member so that the container outlives writable_column(), whose caller receives
    // only the column.
    std::shared_ptr<morvenic::data_container> container_;
};

TEST_F(index_datafile, an_array_becomes_one_uncut_datafile_with_its_rows)
{
    const auto column = writable_column();
    ASSERT_NE(column, nullptr);
    icm::vector<std::int32_t> values;
    for (std::int32_t i = 0; i < 1000; ++i) {
        // The values run from -3 to 6990 and none repeats, so a lost, doubled or shifted row shows
        // up in the comparison below.
        values.push_back(i * 7 - 3);
    }
    // The array gets a copy of the vector because values is still needed as the expected result.
    const auto written = await(
        morvenic::impl::write_index_datafile(*column, nd::impl::make_vector_array(icm::vector<std::int32_t>(values)),
                                             nd::type(nd::dtype::int32, icm::shape{})));
    EXPECT_EQ(written.row_count(), 1000);
    const auto& path = written.record()->path;
    // With a start position of 0, rfind can match only at the very front, so a result of 0 means
    // that the path begins with the prefix.
    EXPECT_EQ(path.rfind(column->index_prefix(), 0), 0u) << path;
    auto reader = morvenic_core::make_datafile_reader(written->format, written, writer_->get_reader());
    const auto back = await(reader->all_values());
    ASSERT_EQ(back.size(), 1000u);
    for (std::uint64_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(back.value<std::int32_t>(i), values[i]) << i;
    }
}

TEST_F(index_datafile, a_scalar_is_refused_and_nothing_is_stored)
{
    const auto column = writable_column();
    // The empty shape makes 5 a zero-dimensional array, which has no first dimension to count rows
    // along.
    const auto scalar =
        nd::impl::make_vector_array_with_shape<std::int32_t>(icm::vector<std::int32_t>{5}, icm::shape{});
    EXPECT_EQ(test_support::failure_text<nd::invalid_operation>(
                  morvenic::impl::write_index_datafile(*column, scalar, nd::type(nd::dtype::int32, icm::shape{}))),
              "Invalid Operation: Can't get size of scalar array.");
    // The prefix directory must be absent too, so the refusal has to come before anything is put
    // under it.
    EXPECT_FALSE(std::filesystem::exists(root_ / column->index_prefix()));
}

} // namespace
