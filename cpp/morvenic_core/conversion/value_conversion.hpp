#pragma once

#include <optional>

#include "async/promise.hpp"
#include "morvenic_core/conversion/convert_context.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/array.hpp"

// Conversion of the values of a column between the form callers write or
// read and the form the column stores. Every operation dispatches on the
// type's kind; a type without a kind throws std::bad_variant_access.
// Refusals are thrown from the call; failures of asynchronous inner work
// (serial claims, media work, converted fields and rows) fail the promise.
// The context may be null; kinds that need it (serial writing, links with
// data to store) refuse to work without one.
namespace morvenic_core {

// One written value in the column's stored form.
async::promise<nd::array> convert_sample(const type& t, nd::array value, convert_context* context);
// Written rows (along the first dimension) in stored form.
async::promise<nd::array> convert_batch(const type& t, nd::array batch, convert_context* context);
// One stored value as readers see it.
async::promise<nd::array> decode_sample(const type& t, nd::array value, convert_context* context);
// Stored rows as readers see them.
async::promise<nd::array> decode_batch(const type& t, nd::array batch, convert_context* context);

// Stored rows of a nullable column of texts or of numbers of no dimensions,
// read in place without a task per row: row i is the value decode_sample
// gives for stored row i. Nothing for any other column, or for rows of a
// stored form that only decode_batch reads.
std::optional<nd::array> nullable_rows_in_place(const type& t, const nd::array& batch);

// A batch read back from a column prepared for being written again: dict
// rows become their JSON text; every other kind returns the batch itself.
nd::array rewrite_batch(const type& t, nd::array batch);

// A row of a sequence column with no items, shaped (0, item extents...) where
// the inner type fixes every extent of its items (the stored form of an
// empty row records no item shape); any other row, or a row of any other
// column, is returned as it is.
nd::array shaped_sequence_row(const type& t, nd::array row);
// The same for every row of `rows` (along the first dimension).
nd::array shaped_sequence_rows(const type& t, nd::array rows);

} // namespace morvenic_core
