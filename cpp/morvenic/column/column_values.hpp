#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "async/promise.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/array.hpp"

namespace morvenic_core {
class convert_context;
}

namespace morvenic::impl {

class row_id_index;

// What a read asks of a row: its value as readers see it, its shape, its
// stored bytes, or its value in the form the column stores it (encoded
// images, link texts), which is what rewriting stored rows copies.
enum class read_kind : std::uint8_t { value, shape, bytes, stored };

// The value a row without data reads as: the element dtype of the type
// (a link's target's) with every extent 0, of the element's rank.
nd::array empty_array_of_type(const morvenic_core::type& column_type);

// Pieces stacked along the first dimension: none gives the null array, one
// is returned itself.
nd::array stack_pieces(std::vector<nd::array> pieces);
// One row per array; rows may differ in shape.
nd::array list_to_array(std::vector<nd::array> rows);
// The empty value repeated `rows` times.
nd::array repeated_empty(const morvenic_core::type& column_type, std::uint64_t rows);
// An array without elements.
nd::array no_rows();

// Stored values as readers see them: the type's decoding of one value or
// of a batch of rows. Reads of value and shape decode, reads of bytes do not.
async::promise<nd::array> decode_value(const morvenic_core::type& column_type, nd::array value,
                                       morvenic_core::convert_context* context);
async::promise<nd::array> decode_rows(const morvenic_core::type& column_type, nd::array rows,
                                      morvenic_core::convert_context* context);

// The stored bytes of values that no datafile holds yet, of one value or of
// a batch of rows, as a datafile gives a stored row's: a mask compressed
// with lz4 or zstd is held as its payload with the mask's shape, and reads
// as the payload's bytes. Every other value is returned unchanged.
nd::array in_memory_stored_bytes(const morvenic_core::type& column_type, nd::array values, bool rows);

// The stored bytes of rows of a nullable column (one row, or a batch of
// rows), read from wherever they live: a null row is a null value, any other
// row the bytes of its inner value, as a column of the inner type gives
// them. Rows of other columns, and of nullable links (stored as their
// reference text), are returned unchanged.
nd::array nullable_stored_bytes(const morvenic_core::type& column_type, nd::array values, bool rows);

// Whether the column holds texts and is declared without Nullable: a text
// column, or a column of single `str` values.
bool holds_plain_text(const morvenic_core::type& column_type) noexcept;

// Values read from such a column, of one value or
// of a batch of rows: such a column holds no missing value, and storage
// keeps an empty text as a sample without bytes, which reads as the null
// value; here it is the empty text again. (A nullable text column stores a
// missing value the same way, so its reads keep the null value.)
nd::array plain_texts(nd::array values, bool rows);

// The shape answer of decoded values that no datafile holds yet (rows still
// in memory or in the write-ahead log), of one value or of a batch of rows:
// a sequence row whose items share one shape answers with an empty array of
// (items, item extents...), as a stored row does; any other row, and every
// row of a column that is not a sequence, answers with its value, whose
// shape is the row's.
nd::array in_memory_shapes(const morvenic_core::type& column_type, nd::array decoded, bool rows);

// Joins the promises in order and stacks their arrays.
async::promise<nd::array> join_and_stack(std::vector<async::promise<nd::array>> pieces);
// Joins the promises in order, one row per array.
async::promise<nd::array> join_as_rows(std::vector<async::promise<nd::array>> rows);

// A single-row position: -n .. n-1 (std::out_of_range otherwise).
std::uint64_t normalize_row(std::int64_t row, std::uint64_t rows);
// A range bound: -(n+1) .. n, -1 standing for n.
std::uint64_t normalize_bound(std::int64_t bound, std::uint64_t rows);

// Calls visit(block, local begin, local end) for the stretches of
// consecutive local rows of one block that the positions [first, end) of
// the index cover, in position order.
void for_each_piece(const row_id_index& ids, std::uint64_t first, std::uint64_t end,
                    const std::function<void(std::uint32_t, std::uint32_t, std::uint32_t)>& visit);

} // namespace morvenic::impl
