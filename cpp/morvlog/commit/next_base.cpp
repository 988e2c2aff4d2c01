/*
 * Answers a branch's next free commit id from the process's mirror when that has one, and
 * otherwise from the counter object in storage. A usable stored value is put into the mirror,
 * where a later `read_next_base` can find it. The stored read settles its promise by hand, since
 * some storage errors become an empty value while others must reach the caller.
 */
#include "morvlog/commit/next_base.hpp"

#include <limits>
#include <utility>

#include "morvlog/commit/cas_counter.hpp"
#include "morvlog/commit/commit_index.hpp"
#include "morvlog/snapshot/snapshot.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace morvlog::impl {

async::promise<std::optional<std::uint32_t>> read_next_base(std::shared_ptr<storage::reader> reader,
                                                            std::string branch_id)
{
    if (auto mirrored = mirrored_next_base(display_location(*reader), branch_id)) {
        return async::make_fulfilled_promise(std::optional<std::uint32_t>(*mirrored));
    }
    return read_stored_next_base(std::move(reader), std::move(branch_id));
}

async::promise<std::optional<std::uint32_t>> read_stored_next_base(std::shared_ptr<storage::reader> reader,
                                                                   std::string branch_id)
{
    // Taken before the read, as the continuation does not hold the reader; it has to be the same
    // key that `read_next_base` looks the mirror up with.
    auto url = display_location(*reader);
    auto [handle, result] = async::make_promise_handle<std::optional<std::uint32_t>>();
    reader->get(next_base_path(branch_id), storage::whole_object, storage::fetch_options{100})
        .then(
            [handle, url, branch_id](async::result<base::read_buffer>&& r) {
                if (r.has_exception()) {
                    try {
                        std::rethrow_exception(r.exception());
                    } catch (const storage::storage_key_not_found&) {
                        handle.set_value(std::nullopt);
                    } catch (const storage::storage_provider_error&) {
                        // Read as no counter: the caller falls back to the
                        // listing of the branch's commit files.
                        handle.set_value(std::nullopt);
                    } catch (...) {
                        handle.set_exception(std::current_exception());
                    }
                    return;
                }
                std::optional<std::uint32_t> value;
                try {
                    const auto v = parse_cas_counter(r.value().span());
                    // Checked before the narrowing cast, which would turn 4294967296 into 0. A
                    // value out of range leaves `value` empty and the mirror untouched.
                    if (v > 0 && v <= std::numeric_limits<std::uint32_t>::max()) {
                        // Set before the mirror is updated, so a standard exception from that
                        // update still leaves the id to be returned.
                        value = static_cast<std::uint32_t>(v);
                        cache_next_base(url, branch_id, *value);
                    }
                } catch (const std::exception&) {
                    // An unreadable counter tells nothing.
                }
                handle.set_value(value);
            },
            async::continuation_target::any_thread());
    // `result` is a structured binding, which a plain return would not move implicitly.
    return std::move(result);
}

} // namespace morvlog::impl
