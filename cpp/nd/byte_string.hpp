#pragma once

#include "base/read_buffer.hpp"
#include "nd/array.hpp"

namespace nd {

// The bytes of an array read as one byte string (an encoded file, as a
// one-dimensional bytes array holds it, one byte per element). A contiguous
// array gives its data; a one-dimensional bytes array whose elements are
// single bytes gives those bytes in order: that is how a byte string comes
// back from a serialised dynamic body, which stores each of its bytes as an
// element of its own. Those bytes lie back to back in the body and are
// handed out without a copy. A null array or a null value gives no bytes.
// Any other array throws nd::invalid_dynamic_eval, as nd::eval does.
base::read_buffer byte_string_of(const array& a);

} // namespace nd
