#pragma once

// Functions that measure and compare vectors held in arrays: norms, the dot
// product, cosine similarity, Hamming distance, MAXSIM and binary
// quantisation. Each takes its operands by value, evaluates them and works on
// their contiguous element memory; the errors of nd::cast and nd::eval pass
// through. Results are new arrays that own their values.

#include "nd/values/array.hpp"

namespace nd {

// Over the elements converted to float32, in storage order, whatever the
// shape; sums accumulate in float32 one element after another. Each returns
// a float32 inline scalar, 0 for an empty array.
// Σ |x|.
array l1_norm(array a);
// √(Σ x²).
array l2_norm(array a);
// The largest |x|, starting from 0; NaN elements are passed over.
array linf_norm(array a);

// The matrix product over the last axis of a and the first axis of b,
// computed in the promoted dtype of the two (nd::binary_result_dtype): the
// result's shape is a's extents without the last followed by b's without the
// first. Two 0-dim operands give nd::multiply of them. Extents that do not
// meet throw nd::invalid_operation "Can't compute dot product of different
// length arrays."; a promoted str, object or bytes dtype throws
// nd::non_numeric_dtype.
array dot(array a, array b);

// dot(a, b) divided by l2_norm(a) × l2_norm(b); the float32 scalar 0 when that
// product is 0.
array cosine_similarity(array a, array b);

// The bits in which each pattern-sized chunk of the longer operand's bytes
// differs from the shorter one (both converted to uint8), as a
// one-dimensional uint16 array. Neither byte length a multiple of the other
// throws nd::invalid_operation "Hamming distance requires arrays of the same
// size"; an empty operand gives an empty result. Chunks of more than 8191
// bytes, whose counts a 16-bit entry cannot hold, throw nd::invalid_operation.
array hamming_distance(array x, array y);

// The MAXSIM score of the query matrix q against the document matrix d (both
// float32 or float16, two-dimensional, with rows of one length): per query
// row the best cosine similarity with any document row, never below 0,
// summed. A float32 inline scalar.
array maxsim(array d, array q);

// One byte per eight elements of the float32 conversion (n elements of any
// shape give n / 8 bytes): element 8j + k sets bit 7 - k of byte j when its
// sign bit is clear. A one-dimensional uint8 array; an element count not a
// multiple of 8 throws nd::invalid_operation "Quantization requires arrays
// of size divisible by 8".
array binary_quantize(array a);

namespace impl {

// MAXSIM of rows of 128 float32 values: a's values are the query rows, b's
// the document rows, whatever their shapes (a partial trailing row is
// ignored). A float32 inline scalar.
array pooled_maxsim(array a, array b);

// For every 16-byte code of b, 1 - (the fewest differing bits from any
// 16-byte code of a) / 128, summed as a float32 inline scalar; bytes that
// fill no code are ignored. A code of b with no code of a to compare with
// adds 0.
array quantized_maxsim(array a, array b);

} // namespace impl
} // namespace nd
