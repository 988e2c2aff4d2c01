#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "icm/shape.hpp"
#include "icm/vector.hpp"

namespace nd {

// The sequence table a sequence chunk carries with its bytes.
struct sequence_record {
    // Consecutive rows whose sequences have the same number of items.
    struct entry {
        std::uint32_t count = 0;
        std::uint32_t start = 0;
        std::uint32_t last = 0;

        friend bool operator==(const entry&, const entry&) = default;
    };

    std::string version;
    icm::vector<entry> sequences;
    icm::vector<std::uint64_t> values;
    std::uint8_t flag = 0;

    friend bool operator==(const sequence_record&, const sequence_record&) = default;
};

// What a datafile writer reports about the bytes it produced. Copies copy
// the sequence record.
struct header_info {
    icm::shape shape;
    // Bytes at the start of the datafile that hold its serialised header.
    std::int32_t header_size = 0;
    // Every row has the same shape.
    bool is_static = false;
    // The rows are struct values described by a schema.
    bool has_schema = false;
    std::unique_ptr<sequence_record> sequence;

    header_info() = default;
    header_info(icm::shape s, std::int32_t size, bool is_static_layout, bool schema,
                std::unique_ptr<sequence_record> record = {})
        : shape(std::move(s))
        , header_size(size)
        , is_static(is_static_layout)
        , has_schema(schema)
        , sequence(std::move(record))
    {
    }
    header_info(const header_info& other)
        : shape(other.shape)
        , header_size(other.header_size)
        , is_static(other.is_static)
        , has_schema(other.has_schema)
        , sequence(other.sequence ? std::make_unique<sequence_record>(*other.sequence) : nullptr)
    {
    }
    header_info(header_info&&) noexcept = default;
    header_info& operator=(const header_info& other)
    {
        if (this != &other) {
            *this = header_info(other);
        }
        return *this;
    }
    header_info& operator=(header_info&&) noexcept = default;
};

} // namespace nd
