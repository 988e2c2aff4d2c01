#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "vek/range_reads.hpp"
#include "vek/tensor_reader.hpp"

namespace vek {

// The requests registered at one tensor: each sample (or tile) request and
// each range request from the moment it is made until it is revoked. What a
// request was given stays counted as in use in the chunk cache while it is
// registered (the reference on a chunk read sample by sample, the hold on a
// whole chunk, the chunks of a loaded range); revoking gives that back, and
// a request revoked before its answer is never answered (and the read of a
// whole chunk or linked object that no request waits for any more is
// cancelled). State is reached under one mutex, never held while a callback
// or a chunk runs.
class request_registry {
public:
    using token = tensor_reader::request_token;

    // What a registered request holds; released outside the lock.
    struct hold {
        // A chunk read sample by sample and the local sample; `reference`
        // gives the sample's reference back when its last copy goes.
        std::shared_ptr<sample_chunk> partial;
        std::int32_t local = 0;
        std::shared_ptr<void> reference;
        std::shared_ptr<const decoded_chunk> whole;
        std::shared_ptr<const loaded_range> range;
        // While the request waits for whole chunks: its last copy withdraws
        // it from their reads (the last request withdrawn cancels a read).
        std::shared_ptr<void> withdrawal;
        // A sample's whole chunk (or tile's), whose read a priority moves.
        std::string whole_path;
    };

    struct sample_entry {
        tensor_reader::sample_callback done;
        hold held;
        bool starting = true; // its chunk request is being made
        bool revoked = false; // revoked while starting
        bool answered = false;
    };
    struct range_entry {
        range_callback done;
        hold held;
        bool answered = false;
    };
    // Ordered by row (or first row), then tile (or end row), then token, so
    // that every request of one sample is found together.
    using key = std::tuple<std::int64_t, std::int64_t, token>;

    std::mutex mutex;
    token next = 0;
    std::map<key, sample_entry> samples;
    std::map<key, range_entry> ranges;

    // With the lock held: the entry of `token`, or for token 0 the oldest of
    // (a, b); end() when none is registered.
    template <typename Map>
    static typename Map::iterator find(Map& map, std::int64_t a, std::int64_t b, token t)
    {
        if (t != 0) {
            return map.find(key{a, b, t});
        }
        const auto first = map.lower_bound(key{a, b, 0});
        if (first == map.end() || std::get<0>(first->first) != a || std::get<1>(first->first) != b) {
            return map.end();
        }
        return first;
    }
};

// Loads rows [first, end) as `load_range` does and registers the load as a
// range request: the loaded chunks stay in use until
// `tensor_reader::revoke_range_request` with the same rows (and the token
// returned here, or 0 for the oldest such request) revokes it. Revoked
// before the load ends, `done` is never called, the loaded range is given
// back at once and the chunk reads nobody else waits for are cancelled. A registered range holds the tensor until
// revoked. A token reserved with `tensor_reader::reserve_request_token` names the request; 0 makes a new one.
tensor_reader::request_token request_range(const std::shared_ptr<const tensor_reader>& tensor, std::int64_t first,
                                           std::int64_t end, range_callback done,
                                           tensor_reader::request_token token = 0);

} // namespace vek
