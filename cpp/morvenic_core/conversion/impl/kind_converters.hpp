/*
 * Declares the overload set that carries column values between their written and stored forms,
 * chosen by the kind record passed first. The convert functions serve writing and the decode
 * functions reading; a sample is one row's value, a batch holds rows along its first dimension.
 * Results are promises because some kinds wait for a serial claim or for inner values. The context
 * may be null: sequences and structs pass null to their inner types when writing, so a kind that
 * needs it must check.
 */
#pragma once

#include "async/promise.hpp"
#include "morvenic_core/conversion/convert_context.hpp"
#include "morvenic_core/types/records.hpp"
#include "nd/values/array.hpp"

// The converters of the kinds that are neither media, link nor nullable, one
// overload per kind record.
namespace morvenic_core::impl {

async::promise<nd::array> kind_convert_sample(const generic_type& t, nd::array value, convert_context* context);
async::promise<nd::array> kind_convert_batch(const generic_type& t, nd::array batch, convert_context* context);
async::promise<nd::array> kind_decode_sample(const generic_type& t, nd::array value, convert_context* context);
async::promise<nd::array> kind_decode_batch(const generic_type& t, nd::array batch, convert_context* context);

async::promise<nd::array> kind_convert_sample(const text_type& t, nd::array value, convert_context* context);
async::promise<nd::array> kind_convert_batch(const text_type& t, nd::array batch, convert_context* context);
async::promise<nd::array> kind_decode_sample(const text_type& t, nd::array value, convert_context* context);
async::promise<nd::array> kind_decode_batch(const text_type& t, nd::array batch, convert_context* context);

// None and str values pass through unchanged and object values are serialized; another dtype
// throws.
async::promise<nd::array> kind_convert_sample(const dict_type& t, nd::array value, convert_context* context);
async::promise<nd::array> kind_convert_batch(const dict_type& t, nd::array batch, convert_context* context);
async::promise<nd::array> kind_decode_sample(const dict_type& t, nd::array value, convert_context* context);
// Str rows are parsed once alone, to prove each is a single JSON value, and again as part of the
// joined array.
async::promise<nd::array> kind_decode_batch(const dict_type& t, nd::array batch, convert_context* context);

async::promise<nd::array> kind_convert_sample(const embedding_type& t, nd::array value, convert_context* context);
async::promise<nd::array> kind_convert_batch(const embedding_type& t, nd::array batch, convert_context* context);
async::promise<nd::array> kind_decode_sample(const embedding_type& t, nd::array value, convert_context* context);
async::promise<nd::array> kind_decode_batch(const embedding_type& t, nd::array batch, convert_context* context);

// A sequence value is itself a batch of the inner type, so one sample goes through the inner
// type's batch conversion.
async::promise<nd::array> kind_convert_sample(const sequence_type& t, nd::array value, convert_context* context);
async::promise<nd::array> kind_convert_batch(const sequence_type& t, nd::array batch, convert_context* context);
async::promise<nd::array> kind_decode_sample(const sequence_type& t, nd::array value, convert_context* context);
// For inner texts that cannot be missing, the batch is returned as it is unless some row holds an
// item read as missing; one such item sends every row through decoding.
async::promise<nd::array> kind_decode_batch(const sequence_type& t, nd::array batch, convert_context* context);

async::promise<nd::array> kind_convert_sample(const bounding_box_type& t, nd::array value, convert_context* context);
async::promise<nd::array> kind_convert_batch(const bounding_box_type& t, nd::array batch, convert_context* context);
async::promise<nd::array> kind_decode_sample(const bounding_box_type& t, nd::array value, convert_context* context);
async::promise<nd::array> kind_decode_batch(const bounding_box_type& t, nd::array batch, convert_context* context);

async::promise<nd::array> kind_convert_sample(const polygon_type& t, nd::array value, convert_context* context);
async::promise<nd::array> kind_convert_batch(const polygon_type& t, nd::array batch, convert_context* context);
async::promise<nd::array> kind_decode_sample(const polygon_type& t, nd::array value, convert_context* context);
async::promise<nd::array> kind_decode_batch(const polygon_type& t, nd::array batch, convert_context* context);

async::promise<nd::array> kind_convert_sample(const class_label_type& t, nd::array value, convert_context* context);
async::promise<nd::array> kind_convert_batch(const class_label_type& t, nd::array batch, convert_context* context);
async::promise<nd::array> kind_decode_sample(const class_label_type& t, nd::array value, convert_context* context);
async::promise<nd::array> kind_decode_batch(const class_label_type& t, nd::array batch, convert_context* context);

async::promise<nd::array> kind_convert_sample(const point_type& t, nd::array value, convert_context* context);
async::promise<nd::array> kind_convert_batch(const point_type& t, nd::array batch, convert_context* context);
async::promise<nd::array> kind_decode_sample(const point_type& t, nd::array value, convert_context* context);
async::promise<nd::array> kind_decode_batch(const point_type& t, nd::array batch, convert_context* context);

// Needs object dtype and a value that passes the schema check; a schema field absent from the
// dictionary throws std::out_of_range.
async::promise<nd::array> kind_convert_sample(const struct_type& t, nd::array value, convert_context* context);
// The batch must be one-dimensional. Zero rows give an empty object array before the schema check,
// whatever dtype came in.
async::promise<nd::array> kind_convert_batch(const struct_type& t, nd::array batch, convert_context* context);
async::promise<nd::array> kind_decode_sample(const struct_type& t, nd::array value, convert_context* context);
async::promise<nd::array> kind_decode_batch(const struct_type& t, nd::array batch, convert_context* context);

// The value passed in is ignored: the result is a newly claimed serial number. A null context
// throws std::invalid_argument before a promise is made.
async::promise<nd::array> kind_convert_sample(const serial_type& t, nd::array value, convert_context* context);
// Only the batch's size matters: for 3 values and a claim that yields 10, the result is 10, 11, 12
// cast to the kind's dtype. A batch without dimensions claims one number.
async::promise<nd::array> kind_convert_batch(const serial_type& t, nd::array batch, convert_context* context);
// Reading only casts to the kind's dtype, so a null context is accepted here.
async::promise<nd::array> kind_decode_sample(const serial_type& t, nd::array value, convert_context* context);
async::promise<nd::array> kind_decode_batch(const serial_type& t, nd::array batch, convert_context* context);

// The dict kind's batch rule: object rows become their JSON text, str and
// null rows are kept.
nd::array dict_rows_to_text(const nd::array& batch);

} // namespace morvenic_core::impl
