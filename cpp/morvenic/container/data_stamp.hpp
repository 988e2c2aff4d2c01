#pragma once

#include <cstdint>

namespace morvenic::impl {

// A stamp no caller in this process has been handed before, larger than
// every stamp handed out earlier. The row-id index and every column take a
// new one each time their rows or values change: the larger of the two then
// changes whenever either does, and a stamp once replaced never comes back,
// so whatever is kept under a stamp can never be taken for later data.
[[nodiscard]] std::uint64_t next_data_stamp() noexcept;

// The stamp of an object's data. A copy or an assignment takes a new stamp:
// a stamp names the data of one object only, and never goes back.
class data_stamp {
public:
    data_stamp() noexcept : value_(next_data_stamp()) {}
    data_stamp(const data_stamp&) noexcept : value_(next_data_stamp()) {}
    data_stamp& operator=(const data_stamp&) noexcept
    {
        renew();
        return *this;
    }
    ~data_stamp() = default;

    [[nodiscard]] std::uint64_t value() const noexcept { return value_; }
    void renew() noexcept { value_ = next_data_stamp(); }

private:
    std::uint64_t value_;
};

} // namespace morvenic::impl
