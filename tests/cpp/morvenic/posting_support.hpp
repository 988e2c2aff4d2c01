/*
 * Gives posting tests control over the background pool, and short ways to build input arrays and
 * read back a map. A with_pool swaps the process-wide background queue for its scope, and a
 * worker_gate can then occupy that pool's worker so that later jobs stay queued until it opens. A
 * gate declared after its pool is destroyed, and so opened, first.
 */
#pragma once

#include <cstdint>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "icm/vector.hpp"
#include "morvenic/index/inverted/posting/posting_map.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/null_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/array.hpp"

namespace posting_test {

// Makes a pool of `workers` the general background pool while it lives.
class with_pool {
public:
    // With zero or fewer workers pool_ stays default-constructed, and that is what gets installed.
    explicit with_pool(std::int32_t workers) : previous_(async::general_bg_queue())
    {
        if (workers > 0) {
            pool_ = async::bg_queue(workers);
        }
        async::set_general_bg_queue(pool_);
    }
    with_pool(const with_pool&) = delete;
    with_pool& operator=(const with_pool&) = delete;
    // Runs before the members are destroyed, so the old queue is back in place before pool_ is
    // released.
    ~with_pool() { async::set_general_bg_queue(previous_); }

    const async::queue& pool() const { return pool_; }

private:
    async::queue previous_;
    async::queue pool_;
};

// Holds the only worker of a pool until released.
class worker_gate {
public:
    explicit worker_gate(const async::queue& pool)
    {
        pool.submit([opened = opened_.get_future().share(), started = &started_] {
            started->set_value();
            opened.wait();
        });
        // Waiting here guarantees that the job is running on the worker, not merely queued, when
        // the constructor returns.
        started_.get_future().wait();
    }
    ~worker_gate() { open(); }
    void open()
    {
        // A second set_value on a promise throws, so the flag lets a test open the gate before the
        // destructor does it again.
        if (!done_) {
            done_ = true;
            opened_.set_value();
        }
    }

private:
    std::promise<void> opened_;
    std::promise<void> started_;
    bool done_ = false;
};

inline nd::array null_row(nd::dtype d)
{
    return nd::make_null_run_array(1, d)[0];
}

// Rows of a dynamic array: scalars, null rows and multi-element rows.
inline nd::array rows(std::vector<nd::array> list)
{
    icm::vector<nd::array> v(list.begin(), list.end());
    return nd::impl::make_dynamic_array(std::move(v));
}

inline nd::array texts(const std::vector<std::string>& list)
{
    nd::string_list s(list.begin(), list.end());
    return nd::make_string_vector_array(std::move(s));
}

template <typename T>
using key_postings = std::vector<std::pair<T, std::vector<morvenic::impl::posting>>>;

// The map as (key, postings) pairs in iteration order.
template <typename T>
key_postings<T> entries(const morvenic::impl::chunk_map<T>& map)
{
    key_postings<T> out;
    for (const auto& [k, p] : map) {
        out.emplace_back(k, std::vector<morvenic::impl::posting>(p.begin(), p.end()));
    }
    return out;
}

} // namespace posting_test
