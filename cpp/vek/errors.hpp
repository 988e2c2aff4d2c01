#pragma once

#include <string>

#include "base/exception.hpp"

namespace vek {

// Root of the errors of the former-format reader. Most of them travel as
// `std::exception_ptr` through completion callbacks rather than being thrown
// through the caller; the subclasses keep their dynamic class when rethrown.
BASE_EXCEPTION_CLASS(exception, base::exception);

// An operation the reader refuses, with the message given.
BASE_EXCEPTION_CLASS(invalid_operation, exception);

// Stored data that cannot be what the format says. The message is the fixed
// word "dataset_corrupted"; the human-readable reason is a parameter.
class dataset_corrupted : public exception {
public:
    explicit dataset_corrupted(const std::string& reason);
    // A damaged stored file: the message names the file after the fixed
    // word ("dataset_corrupted: <resource>: <reason>"), which the parameters
    // also carry as "resource".
    dataset_corrupted(const std::string& reason, const std::string& resource);
};

// The checked-out version has no "dataset_meta.json"; `location` is the URL
// of the reader the dataset is read through.
class dataset_not_found : public exception {
public:
    explicit dataset_not_found(const std::string& location);
};

// A shape request for a sample of a link tensor that cannot be served.
class link_tensor_shape_request_error : public exception {
public:
    link_tensor_shape_request_error(const std::string& resource, const std::string& message);
};

// A sample that occupies no bytes although its shape says it holds some.
class none_sample_exception : public exception {
public:
    none_sample_exception();
};

// The reasons the reader attaches to `dataset_corrupted`.
namespace corruption {
inline constexpr const char* chunk_load_failed = "Failed to load chunk.";
inline constexpr const char* partial_header_failed = "Failed to load partial_chunk header.";
inline constexpr const char* chunk_encoder = "chunk id encoder is corrupted";
inline constexpr const char* partial_chunk_encoder = "partial_chunk id encoder is corrupted";
} // namespace corruption

} // namespace vek
