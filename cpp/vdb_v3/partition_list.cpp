/*
 * Converts partition records between memory and two stored forms. JSON text is built by hand in
 * one direction and read from an already parsed value in the other, where read_entry turns each
 * element into a record or throws. The binary stream is only read here:
 * parse_serialized_partitions drives one stream_cursor from front to back, and each read consumes
 * its bytes, so the calls must follow the stream's order.
 */
#include "vdb_v3/partition_list.hpp"

#include <cstring>

#include <boost/json/error.hpp>
#include <boost/system/system_error.hpp>

#include "distance/exceptions.hpp"

namespace vdb_v3::impl {

namespace {

[[noreturn]] void refuse_entry()
{
    throw boost::system::system_error(boost::json::make_error_code(boost::json::error::not_object),
                                      "A partition entry must be an object");
}

// Fails on the first problem met, in the order object, name, start, end. Further members of the
// entry are ignored.
partition_metadata read_entry(const boost::json::value& entry)
{
    const auto* object = entry.if_object();
    if (object == nullptr) {
        refuse_entry();
    }
    // Returns a reference into the entry, so a missing key has to throw: there is no value to
    // refer to.
    const auto member = [&](std::string_view key) -> const boost::json::value& {
        const auto* found = object->if_contains(key);
        if (found == nullptr) {
            throw boost::system::system_error(boost::json::make_error_code(boost::json::error::not_found),
                                              "A partition entry lacks \"" + std::string(key) + "\"");
        }
        return *found;
    };
    partition_metadata p;
    // to_number() throws the library's error for a negative, fractional or
    // non-numeric bound.
    const auto* name = member("name").if_string();
    if (name == nullptr) {
        throw boost::system::system_error(boost::json::make_error_code(boost::json::error::not_string),
                                          "A partition name must be a string");
    }
    p.name = std::string(*name);
    p.start = member("start").to_number<std::uint64_t>();
    p.end = member("end").to_number<std::uint64_t>();
    return p;
}

// Holds the unread tail of the stream. Each read checks the length first and then cuts the bytes
// off the front, so a failed check leaves the tail unchanged.
class stream_cursor {
public:
    explicit stream_cursor(std::string_view bytes) noexcept : rest_(bytes) {}

    bool at_end() const noexcept { return rest_.empty(); }

    std::uint64_t u64()
    {
        need(8, "an integer");
        std::uint64_t value = 0;
        // The last byte is the most significant, so it goes in first and is shifted up by the
        // rest. Bytes 01 02 followed by six zeros give 0x0201, which is 513.
        for (int i = 7; i >= 0; --i) {
            value = (value << 8) | static_cast<std::uint8_t>(rest_[static_cast<std::size_t>(i)]);
        }
        rest_.remove_prefix(8);
        return value;
    }

    std::string_view bytes(std::uint64_t n, const char* what)
    {
        need(n, what);
        const auto taken = rest_.substr(0, static_cast<std::size_t>(n));
        rest_.remove_prefix(static_cast<std::size_t>(n));
        return taken;
    }

    std::vector<partition_metadata> records()
    {
        const std::uint64_t count = u64();
        // Each record takes at least 24 bytes: a bound before reserving.
        if (count > rest_.size() / 24) {
            throw exception("The serialized index lists " + std::to_string(count) +
                            " partitions in a stream too short for them");
        }
        std::vector<partition_metadata> out;
        out.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) {
            partition_metadata p;
            // The inner u64() runs before bytes() is entered, so the length is consumed first and
            // then checked against what follows it.
            p.name = std::string(bytes(u64(), "a partition name"));
            p.start = u64();
            p.end = u64();
            out.push_back(std::move(p));
        }
        return out;
    }

private:
    void need(std::uint64_t n, const char* what) const
    {
        // Compared in 64 bits, before callers narrow n to std::size_t, so a huge length cannot
        // shrink into one that fits.
        if (n > rest_.size()) {
            throw exception(std::string("The serialized index ends inside ") + what);
        }
    }

    std::string_view rest_;
};

} // namespace

std::string write_partition_list(const std::vector<partition_metadata>& partitions)
{
    std::string out = "[";
    for (std::size_t i = 0; i < partitions.size(); ++i) {
        const auto& p = partitions[i];
        // The separator goes before every object but the first, which leaves none after the last.
        if (i > 0) {
            out += ", ";
        }
        out += "{\"name\":\"" + p.name + "\",\"start\":" + std::to_string(p.start) +
               ",\"end\":" + std::to_string(p.end) + "}";
    }
    out += "]";
    return out;
}

std::vector<partition_metadata> read_partition_list(const boost::json::value& document)
{
    std::vector<partition_metadata> out;
    if (const auto* array = document.if_array()) {
        for (const auto& entry : *array) {
            out.push_back(read_entry(entry));
        }
    } else if (const auto* object = document.if_object()) {
        // The member's key is ignored; the record's name comes from the "name" inside the entry.
        for (const auto& member : *object) {
            out.push_back(read_entry(member.value()));
        }
    }
    return out;
}

serialized_partitions parse_serialized_partitions(std::string_view stream)
{
    stream_cursor in(stream);
    serialized_partitions out;
    out.partitions = in.records();
    // Without a changed partition the stream ends after the list.
    if (in.at_end()) {
        return out;
    }
    out.changed = in.records();
    // No graph count is stored, so graphs are read until the bytes run out and counted afterwards.
    // Even an empty graph consumes its 8 length bytes, so the loop ends.
    while (!in.at_end()) {
        out.graphs.push_back(in.bytes(in.u64(), "a partition graph"));
    }
    if (out.graphs.size() != out.changed.size()) {
        throw exception("The serialized index holds " + std::to_string(out.graphs.size()) + " graphs for " +
                        std::to_string(out.changed.size()) + " changed partitions");
    }
    return out;
}

} // namespace vdb_v3::impl
