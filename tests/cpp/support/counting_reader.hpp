#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "storage/dispatch/forwarding_reader.hpp"

namespace test_support {

// Forwards to another reader (under a url of its own when one is given) and
// counts what reaches it: `get`, `download_into` and `meta` calls, and every
// byte read with its range. With `fail_reads` set, `get` fails instead of
// reading.
class counting_reader final : public storage::forwarding_reader {
public:
    struct read {
        std::string path;
        storage::byte_range range;
        // Through `download_into` rather than `get`.
        bool into = false;
    };

    explicit counting_reader(std::shared_ptr<storage::reader> inner, std::string url = {})
        : storage::forwarding_reader(std::move(inner))
        , url_(std::move(url))
    {
    }

    std::atomic<int> gets{0};
    std::atomic<int> downloads{0};
    std::atomic<int> metas{0};
    std::atomic<bool> fail_reads{false};

    // Byte reads of either kind.
    int fetches() const { return gets.load() + downloads.load(); }

    std::vector<read> reads()
    {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    // The ranges of the byte reads, in order.
    std::vector<storage::byte_range> ranges()
    {
        std::vector<storage::byte_range> out;
        for (const auto& r : reads()) {
            out.push_back(r.range);
        }
        return out;
    }
    void forget()
    {
        std::lock_guard lock(mutex_);
        reads_.clear();
    }

    async::promise<std::optional<storage::resource_meta>> meta(const std::string& p) override
    {
        ++metas;
        return forwarding_reader::meta(p);
    }
    async::promise<base::read_buffer> get(const std::string& p, storage::byte_range r,
                                          storage::fetch_options o) override
    {
        ++gets;
        record({p, r, false});
        if (fail_reads) {
            return async::make_error_promise<base::read_buffer>(
                std::make_exception_ptr(std::runtime_error("storage is down")));
        }
        return forwarding_reader::get(p, r, o);
    }
    async::promise<void> download_into(const std::string& p, std::span<std::uint8_t> d, storage::byte_range r,
                                       storage::fetch_options o) const override
    {
        auto& self = const_cast<counting_reader&>(*this);
        ++self.downloads;
        self.record({p, r, true});
        return forwarding_reader::download_into(p, d, r, o);
    }
    std::string url() const override { return url_.empty() ? forwarding_reader::url() : url_; }

private:
    void record(read r)
    {
        std::lock_guard lock(mutex_);
        reads_.push_back(std::move(r));
    }

    std::string url_;
    std::mutex mutex_;
    std::vector<read> reads_;
};

} // namespace test_support
