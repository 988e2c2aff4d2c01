#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>

#include "icm/index_mapping.hpp"

namespace heimdall_common {

// A row selection whose number of rows is known at once and whose list is
// made on first use: a query's rows found as a compressed set are counted
// without being listed, and listed only when a read needs them. Any thread
// may call either operation; the list is made once, on the first thread that
// asks for it, by a function that must not wait on a pool (it may run on one
// of its workers).
class deferred_rows {
public:
    using mapping = icm::index_mapping_t<long>;

    // `make` gives `count` rows; it is called at most once after a success
    // and dropped then.
    deferred_rows(std::size_t count, std::function<mapping()> make);

    [[nodiscard]] std::size_t size() const noexcept { return count_; }

    // The rows, made on the first call. A failed make throws here and is
    // tried again by the next call. A list whose size is not the announced
    // count throws heimdall_common::exception "The selection lists {} rows
    // for {}.".
    [[nodiscard]] const mapping& get() const;

private:
    std::size_t count_;
    // The first caller makes the list under `make_mutex_`; `made_` then
    // publishes `rows_` to every later caller, which reads it without the lock.
    mutable std::mutex make_mutex_;
    mutable std::atomic<bool> made_{false};
    mutable std::function<mapping()> make_;
    mutable mapping rows_;
};

} // namespace heimdall_common
