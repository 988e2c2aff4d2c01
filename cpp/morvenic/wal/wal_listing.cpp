/*
 * Lists the WAL directory, turns object names into items and keeps them in a cache in the
 * container's WAL state, so that repeated listings ask the storage for recent names only. list_wal
 * makes its plan under the state lock, lists with the lock released, then takes it again to merge
 * the result. The watermark, the highest timestamp seen, decides where the next listing starts.
 * list_wal_directory uses the same parser but touches neither the cache nor the lock.
 */
#include "morvenic/wal/wal_listing.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "morvenic/container/data_container_base.hpp"
#include "morvenic/wal/wal_names.hpp"
#include "morvenic/wal/wal_path.hpp"
#include "morvenic/wal/wal_rate_tracker.hpp"
#include "storage/dispatch/reader.hpp"

namespace morvenic::impl {

namespace {

constexpr std::string_view wal_suffix = ".wal";

// The longest run of digits at the front; text after it is ignored. Fails
// without a leading digit or on overflow.
template <typename T>
std::optional<T> leading_number(std::string_view field, int base)
{
    T value = 0;
    // "0001700000000" in base 10 gives 1700000000 and "000000ff" in base 16 gives 255. For the
    // unsigned types used here a minus sign is no digit, so such a field fails.
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value, base);
    if (error != std::errc() || end == field.data()) {
        return std::nullopt;
    }
    return value;
}

std::optional<wal_listing_item> parse_one(const storage::resource_meta& object)
{
    const std::string_view path = object.path;
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The size test also rejects a name that is nothing but the suffix.
    if (name.size() <= wal_suffix.size() || !name.ends_with(wal_suffix)) {
        return std::nullopt;
    }
    std::string_view rest = name.substr(0, name.size() - wal_suffix.size());
    std::vector<std::string_view> fields;
    // "0001700000000_000000ff_0" is cut twice, and the rest "0" becomes the third field when no
    // further "_" is found. "ff_3" ends with two fields.
    while (fields.size() < 3) {
        const auto cut = rest.find('_');
        if (cut == std::string_view::npos) {
            fields.push_back(rest);
            rest = {};
            break;
        }
        fields.push_back(rest.substr(0, cut));
        rest = rest.substr(cut + 1);
        // Text after a third "_" means a fourth field, so the name is no entry: "a_b_c_d" is
        // rejected here.
        if (fields.size() == 3 && !rest.empty()) {
            return std::nullopt;
        }
    }
    if (fields.size() < 2) {
        return std::nullopt;
    }
    const bool three = fields.size() == 3;
    const std::string_view writer_field = three ? fields[1] : fields[0];
    const std::string_view sequence_field = three ? fields[2] : fields[1];
    const std::string_view seconds_field = three ? fields[0] : std::string_view();
    if (writer_field.empty() || sequence_field.empty() || (three && seconds_field.empty())) {
        return std::nullopt;
    }
    const auto writer = leading_number<std::uint32_t>(writer_field, 16);
    // The sequence is parsed only when the writer id was, so the one test below covers both and
    // makes reading *writer at the end valid.
    const auto sequence = writer ? leading_number<std::uint64_t>(sequence_field, 10) : std::nullopt;
    if (!sequence) {
        return std::nullopt;
    }
    std::uint64_t seconds = 0;
    if (three) {
        const auto parsed = leading_number<std::uint64_t>(seconds_field, 10);
        if (!parsed) {
            return std::nullopt;
        }
        seconds = *parsed;
    }
    return wal_listing_item{*writer, *sequence, object.path, object.size, seconds};
}

std::optional<std::string> state_token(const data_container_base& container)
{
    container.expect_state_lock();
    const auto& snapshot = container.snapshot_locked();
    if (!snapshot) {
        // Two missing tokens compare equal, so a cached listing can also be reused while no
        // snapshot is held.
        return std::nullopt;
    }
    return snapshot->version;
}

wal_listing cached_items(const wal_state& state)
{
    wal_listing listing;
    // Items are copied, not moved: the cache has to stay complete for later merges.
    listing.items.reserve(state.listing_cache.size());
    for (const auto& [key, item] : state.listing_cache) {
        listing.items.push_back(item);
    }
    return listing;
}

std::uint64_t largest_timestamp(const std::vector<wal_listing_item>& items)
{
    // An empty list, or one of two-field names alone, gives 0, which cannot move the watermark.
    std::uint64_t largest = 0;
    for (const auto& item : items) {
        largest = std::max(largest, item.timestamp);
    }
    return largest;
}

} // namespace

std::vector<wal_listing_item> parse_wal_listing(const storage::meta_list& objects)
{
    std::vector<wal_listing_item> items;
    items.reserve(objects.size());
    for (const auto& object : objects) {
        if (auto item = parse_one(object)) {
            items.push_back(std::move(*item));
        }
    }
    return items;
}

async::promise<wal_listing> list_wal_directory(const wal_location& location,
                                               const std::shared_ptr<storage::reader>& reader)
{
    return reader->list(location.directory)
        .then([](storage::meta_list objects) { return wal_listing{parse_wal_listing(objects)}; },
              async::continuation_target::any_thread());
}

async::promise<wal_listing> list_wal(const std::shared_ptr<data_container_base>& container)
{
    if (!container->wal_read_enabled()) {
        return async::make_fulfilled_promise(wal_listing{});
    }
    // What the first locked step hands on: a listing to reuse, or a start name for a partial
    // listing, or neither, which means a full listing.
    struct plan {
        std::optional<wal_listing> reused;
        wal_location location;
        std::optional<std::string> start;
    };
    auto decided = container->with_state([&] {
        auto& state = wal_state_locked(*container);
        plan p{std::nullopt, state.location, std::nullopt};
        // A different snapshot version ends the reuse before the time is up. The time is kept in
        // nanoseconds and the limit in milliseconds: 2 ms allows 2,000,000 ns.
        if (state.listing_ttl_ms > 0 && state.listing_valid && state_token(*container) == state.listing_token &&
            steady_clock_ns() - state.listing_time_ns < state.listing_ttl_ms * 1'000'000) {
            p.reused = cached_items(state);
            return p;
        }
        if (state.watermark_valid) {
            // Raising to 5 before subtracting keeps the unsigned value from wrapping: a watermark
            // of 3 gives 0, and 1700000000 gives 1699999995.
            const auto from = std::max<std::uint64_t>(state.watermark_seconds, 5) - 5;
            // The 13-digit padding makes text order agree with time order, and the bare seconds
            // sort before any name that continues them with "_".
            p.start = state.location.directory + "/" + format_wal_seconds(from);
        }
        return p;
    });
    if (decided.reused) {
        return async::make_fulfilled_promise(std::move(*decided.reused));
    }
    auto reader = container->dataset_reader();
    const bool incremental = decided.start.has_value();
    auto listed = incremental ? reader->list_filtered(decided.location.directory, *decided.start)
                              : reader->list(decided.location.directory);
    return std::move(listed).then(
        [container, incremental](storage::meta_list objects) {
            auto items = parse_wal_listing(objects);
            return container->with_state([&] {
                auto& state = wal_state_locked(*container);
                // A full listing replaces the cache, so names that are gone from the storage leave
                // it. An empty result also makes the watermark valid, and the next listing then
                // starts from 0.
                if (!incremental) {
                    state.listing_cache.clear();
                    state.watermark_seconds = 0;
                    state.watermark_valid = true;
                }
                // Taking the larger value keeps the watermark from moving back when this listing
                // brought nothing newer.
                state.watermark_seconds = std::max(state.watermark_seconds, largest_timestamp(items));
                for (auto& item : items) {
                    // The key is taken before the item is moved. The five-second overlap lists
                    // known names again, and they replace their old items instead of doubling
                    // them.
                    const auto key = item.key();
                    state.listing_cache.insert_or_assign(key, std::move(item));
                }
                state.listing_valid = true;
                // The reuse time runs from the merge, not from the moment the storage was asked.
                state.listing_time_ns = steady_clock_ns();
                state.listing_token = state_token(*container);
                return cached_items(state);
            });
        },
        async::continuation_target::any_thread());
}

} // namespace morvenic::impl
