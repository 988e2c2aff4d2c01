#include "morvlog/commit/cas_counter.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "async/retryable_promise.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/commit/commit_index.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/snapshot/snapshot.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/reader.hpp"

namespace morvlog {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t default_claim_timeout_ms = 90000;
// Deadlines beyond ten years are waited as ten years; the messages still
// name the configured value.
constexpr std::int64_t longest_claim_deadline_ms = 10ll * 365 * 24 * 3600 * 1000;

// Storage retries across the process follow the commit log's rule.
[[maybe_unused]] const bool storage_predicate_installed = [] {
    async::set_storage_retry_predicate(is_retryable_write_error);
    return true;
}();

bool is_space(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

using async::targets::here;

base::read_buffer counter_bytes(std::uint64_t value)
{
    return base::read_buffer::adopt(encode_cas_counter(value));
}

// The counter's bytes and ETag, or nothing for an absent object. A claim also
// reads a provider failure as absence: its create-only write then fails and
// the claim retries within its deadline. The raise at creation has no
// deadline and so keeps that failure a failure.
struct counter_read {
    std::uint64_t value = 0;
    std::string etag;
};

enum class provider_failure { fails, reads_as_absent };

async::promise<std::optional<counter_read>> read_counter(const std::shared_ptr<storage::reader>& reader,
                                                         const std::string& path, std::int32_t priority,
                                                         provider_failure on_provider_failure)
{
    auto [handle, result] = async::make_promise_handle<std::optional<counter_read>>();
    auto read = reader->get_with_etag(path, storage::whole_object, storage::fetch_options{priority});
    read.then(
        [handle, on_provider_failure](async::result<storage::download_result>&& r) {
            if (r.has_exception()) {
                try {
                    std::rethrow_exception(r.exception());
                } catch (const storage::storage_key_not_found&) {
                    handle.set_value(std::optional<counter_read>());
                } catch (const storage::storage_provider_error&) {
                    if (on_provider_failure == provider_failure::reads_as_absent) {
                        handle.set_value(std::optional<counter_read>());
                    } else {
                        handle.set_exception(std::current_exception());
                    }
                } catch (...) {
                    handle.set_exception(std::current_exception());
                }
                return;
            }
            try {
                auto& d = r.value();
                handle.set_value(std::optional<counter_read>(counter_read{parse_cas_counter(d.buffer.span()), d.etag}));
            } catch (...) {
                handle.set_exception(std::current_exception());
            }
        },
        here());
    return std::move(result);
}

void check_room(std::uint64_t value, std::uint64_t count)
{
    if (value > u64_max - count) {
        throw exception("CAS counter overflow");
    }
}

// The branch id of a commit counter's path ("<log>/<branch id>/next_base"),
// else the path itself.
std::string closed_branch_of(std::string_view path)
{
    constexpr std::string_view leaf = "/next_base";
    if (!path.ends_with(leaf)) {
        return std::string(path);
    }
    path.remove_suffix(leaf.size());
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

} // namespace

std::uint64_t parse_cas_counter(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() == 8) {
        bool binary = false;
        for (auto b : bytes) {
            binary = binary || b < '0' || b > '9';
        }
        if (binary) {
            std::uint64_t value = 0;
            for (std::size_t i = 0; i < 8; ++i) {
                value |= std::uint64_t(bytes[i]) << (8 * i);
            }
            return value;
        }
    }
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        throw exception("Invalid CAS counter: empty");
    }
    while (is_space(text.back())) {
        text.remove_suffix(1);
    }
    std::uint64_t value = 0;
    const bool digits_only = text.find_first_not_of("0123456789") == std::string_view::npos;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (!digits_only || ec != std::errc() || end != text.data() + text.size()) {
        throw exception("Invalid CAS counter: parse error");
    }
    return value;
}

std::string encode_cas_counter(std::uint64_t value)
{
    std::string out(8, '\0');
    for (std::size_t i = 0; i < 8; ++i) {
        out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
    return out;
}

std::string next_base_path(std::string_view branch_id)
{
    return branch_directory(branch_id) + "next_base";
}

namespace {

// The counter raised by `written`, a write of it at `minimum`: done once the
// write lands, read and raised again when another writer created or moved
// the counter meanwhile (counters only grow, so this ends once it is high
// enough or our write lands), and failed with any other error of the write.
async::promise<void> raised_by(async::promise<storage::resource_meta> written, std::shared_ptr<storage::writer> writer,
                               std::string path, std::uint64_t minimum, std::uint32_t priority)
{
    auto [handle, result] = async::make_promise_handle<void>();
    std::move(written).then(
        [handle, writer = std::move(writer), path = std::move(path), minimum,
         priority](async::result<storage::resource_meta>&& r) mutable {
            if (!r.has_exception()) {
                handle.set_value();
                return;
            }
            try {
                std::rethrow_exception(r.exception());
            } catch (const storage::storage_precondition_failed&) {
            } catch (const storage::storage_key_already_exists&) {
            } catch (...) {
                handle.set_exception(std::current_exception());
                return;
            }
            raise_cas_counter(std::move(writer), std::move(path), minimum, priority)
                .then([handle](async::result<void>&& again) { async::forward_to(handle, std::move(again)); }, here());
        },
        here());
    return std::move(result);
}

} // namespace

async::promise<void> raise_cas_counter(std::shared_ptr<storage::writer> writer, std::string path, std::uint64_t minimum,
                                       std::uint32_t priority)
{
    auto reader = writer->get_reader();
    const auto read_priority = static_cast<std::int32_t>(std::min<std::uint32_t>(priority, INT32_MAX));
    return read_counter(reader, path, read_priority, provider_failure::fails)
        .then(
            [writer, path, minimum, priority](std::optional<counter_read> current) -> async::promise<void> {
                if (current && current->value >= minimum) {
                    return async::make_fulfilled_void();
                }
                auto written = current ? writer->write_if_match(path, counter_bytes(minimum), current->etag)
                                       : writer->write_exclusive(path, counter_bytes(minimum));
                return raised_by(std::move(written), writer, path, minimum, priority);
            },
            here());
}

async::promise<void> create_or_raise_cas_counter(std::shared_ptr<storage::writer> writer, std::string path,
                                                 std::uint64_t minimum, std::uint32_t priority)
{
    // Made at once where it is missing, the usual case of a new log; where
    // it is there already, it is read and raised.
    auto created = writer->write_exclusive(path, counter_bytes(minimum));
    return raised_by(std::move(created), std::move(writer), std::move(path), minimum, priority);
}

bool is_retryable_write_error(const std::exception_ptr& error)
{
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const storage::storage_precondition_failed&) {
        return true;
    } catch (const storage::storage_key_already_exists&) {
        return true;
    } catch (const storage::storage_network_connection&) {
        return true;
    } catch (const storage::storage_provider_error&) {
        return true;
    } catch (const storage::storage_other_error&) {
        return true;
    } catch (const storage::write_exception&) {
        return true;
    } catch (...) {
        return false;
    }
}

namespace {

// `commit_ids`: the counter of a branch's commit ids, which a rebuild may
// have closed.
async::promise<std::uint64_t> claim_range(std::shared_ptr<storage::writer> writer, std::string path,
                                          std::uint64_t count, initial_value initial, bool commit_ids)
{
    if (count == 0) {
        return async::make_error_promise<std::uint64_t>(
            std::make_exception_ptr(exception("CAS counter: claim_range count must be > 0")));
    }
    auto reader = writer->get_reader();
    return read_counter(reader, path, 100, provider_failure::reads_as_absent)
        .then(
            [writer, path, count, initial = std::move(initial),
             commit_ids](std::optional<counter_read> current) -> async::promise<std::uint64_t> {
                if (current) {
                    const auto v = current->value;
                    if (commit_ids && (v & closed_counter_flag) != 0) {
                        throw commits_closed_exception(closed_branch_of(path));
                    }
                    check_room(v, count);
                    return writer->write_if_match(path, counter_bytes(v + count), current->etag)
                        .then([v](storage::resource_meta) { return v; }, here());
                }
                return initial().then(
                    [writer, path, count](std::uint64_t v) {
                        check_room(v, count);
                        return writer->write_exclusive(path, counter_bytes(v + count))
                            .then([v](storage::resource_meta) { return v; }, here());
                    },
                    here());
            },
            here());
}

} // namespace

async::promise<std::uint64_t> claim_counter_range(std::shared_ptr<storage::writer> writer, std::string path,
                                                  std::uint64_t count, initial_value initial)
{
    return claim_range(std::move(writer), std::move(path), count, std::move(initial), false);
}

std::int64_t commit_claim_timeout_ms()
{
    static const std::int64_t value = [] {
        const char* text = std::getenv("MORVENIC_COMMIT_CLAIM_TIMEOUT_MS");
        if (text == nullptr) {
            return default_claim_timeout_ms;
        }
        char* end = nullptr;
        errno = 0;
        const long long parsed = std::strtoll(text, &end, 10);
        if (end == text || errno == ERANGE || parsed < 1) {
            return default_claim_timeout_ms;
        }
        return static_cast<std::int64_t>(parsed);
    }();
    return value;
}

namespace impl {

async::promise<std::uint64_t> next_base_from_listing(std::shared_ptr<storage::reader> reader, std::string branch_id)
{
    return list_all_commit_files(std::move(reader), std::move(branch_id))
        .then(
            [](std::vector<commit_file> files) -> std::uint64_t {
                if (files.empty()) {
                    return 1;
                }
                const std::uint32_t last = files.back().commit_id();
                if (last >= 4294967294u) {
                    throw exception("Commit base counter overflow");
                }
                return std::uint64_t(last) + 1;
            },
            here());
}

async::promise<std::uint32_t> claim_commit_base_once(const std::shared_ptr<storage::writer>& writer,
                                                     const std::string& branch_id)
{
    auto reader = writer->get_reader();
    auto url = display_location(*reader);
    return claim_range(
               writer, next_base_path(branch_id), 1,
               [reader, branch_id] { return next_base_from_listing(reader, branch_id); }, true)
        .then(
            [url, branch_id](std::uint64_t v) -> std::uint32_t {
                if (v == 0 || v > 4294967295ull) {
                    throw exception("Commit base counter overflow");
                }
                const auto next = static_cast<std::uint32_t>(v + 1);
                if (next != 0) {
                    cache_next_base(url, branch_id, next);
                }
                return static_cast<std::uint32_t>(v);
            },
            here());
}

} // namespace impl

async::promise<std::uint32_t> claim_commit_base(std::shared_ptr<storage::writer> writer, std::string branch_id)
{
    const auto limit = commit_claim_timeout_ms();
    async::retry_policy policy;
    policy.max_attempts = std::numeric_limits<std::int32_t>::max();
    policy.deadline_ms = std::min(limit, longest_claim_deadline_ms);
    policy.deadline_enforced = true;
    policy.initial_delay_ms = 25;
    policy.max_delay_ms = 1000;
    policy.jitter = 1.0;
    policy.is_retryable = is_retryable_write_error;
    auto attempts = async::make_retryable_promise(
        [writer, branch_id] { return impl::claim_commit_base_once(writer, branch_id); }, std::move(policy));
    auto [handle, result] = async::make_promise_handle<std::uint32_t>();
    attempts.then(
        [handle, branch_id, limit](async::result<std::uint32_t>&& r) {
            if (!r.has_exception()) {
                handle.set_value(r.value());
                return;
            }
            try {
                std::rethrow_exception(r.exception());
            } catch (const storage::storage_precondition_failed&) {
                handle.set_exception(std::make_exception_ptr(commit_conflict_exception(branch_id, limit)));
            } catch (const storage::storage_key_already_exists&) {
                handle.set_exception(std::make_exception_ptr(commit_conflict_exception(branch_id, limit)));
            } catch (...) {
                handle.set_exception(std::current_exception());
            }
        },
        here());
    return std::move(result);
}

async::promise<std::uint32_t> claim_first_commit_base(std::shared_ptr<storage::writer> writer, std::string branch_id)
{
    auto url = impl::display_location(*writer->get_reader());
    auto created = writer->write_exclusive(next_base_path(branch_id), counter_bytes(2));
    auto [handle, result] = async::make_promise_handle<std::uint32_t>();
    std::move(created).then(
        [handle, writer, branch_id = std::move(branch_id),
         url = std::move(url)](async::result<storage::resource_meta>&& r) mutable {
            if (!r.has_exception()) {
                impl::cache_next_base(url, branch_id, 2);
                handle.set_value(1);
                return;
            }
            if (!is_retryable_write_error(r.exception())) {
                handle.set_exception(r.exception());
                return;
            }
            // The counter is there (an earlier claim whose commit failed
            // made it, or a rebuild closed it) or the store failed the
            // write: the ordinary claim reads it and retries as it does.
            claim_commit_base(std::move(writer), std::move(branch_id))
                .then(
                    [handle](async::result<std::uint32_t>&& claimed) { async::forward_to(handle, std::move(claimed)); },
                    here());
        },
        here());
    return std::move(result);
}

namespace {

async::retry_policy contention_policy()
{
    async::retry_policy policy;
    policy.max_attempts = std::numeric_limits<std::int32_t>::max();
    policy.deadline_ms = std::min(commit_claim_timeout_ms(), longest_claim_deadline_ms);
    policy.deadline_enforced = true;
    policy.initial_delay_ms = 25;
    policy.max_delay_ms = 1000;
    policy.jitter = 1.0;
    policy.is_retryable = is_retryable_write_error;
    return policy;
}

async::promise<std::uint32_t> close_once(const std::shared_ptr<storage::writer>& writer, const std::string& branch_id)
{
    auto reader = writer->get_reader();
    const auto path = next_base_path(branch_id);
    return read_counter(reader, path, 100, provider_failure::fails)
        .then(
            [writer, reader, path, branch_id](std::optional<counter_read> current) -> async::promise<std::uint32_t> {
                auto close_at = [](std::uint64_t next) {
                    if (next == 0 || next > 4294967295ull) {
                        throw exception("Commit base counter overflow");
                    }
                    return static_cast<std::uint32_t>(next);
                };
                if (current) {
                    if ((current->value & closed_counter_flag) != 0) {
                        return async::make_fulfilled_promise(close_at(current->value & ~closed_counter_flag));
                    }
                    const auto next = close_at(current->value);
                    return writer->write_if_match(path, counter_bytes(closed_counter_flag | next), current->etag)
                        .then([next](storage::resource_meta) { return next; }, here());
                }
                return impl::next_base_from_listing(reader, branch_id)
                    .then(
                        [writer, path, close_at](std::uint64_t listed) {
                            const auto next = close_at(listed);
                            return writer->write_exclusive(path, counter_bytes(closed_counter_flag | next))
                                .then([next](storage::resource_meta) { return next; }, here());
                        },
                        here());
            },
            here());
}

async::promise<void> reopen_once(const std::shared_ptr<storage::writer>& writer, const std::string& branch_id,
                                 std::uint32_t next)
{
    auto reader = writer->get_reader();
    const auto path = next_base_path(branch_id);
    return read_counter(reader, path, 100, provider_failure::fails)
        .then(
            [writer, path, next](std::optional<counter_read> current) -> async::promise<void> {
                if (!current || (current->value & closed_counter_flag) == 0) {
                    return async::make_fulfilled_void();
                }
                return writer->write_if_match(path, counter_bytes(next), current->etag)
                    .then([](storage::resource_meta) {}, here());
            },
            here());
}

} // namespace

async::promise<std::uint32_t> close_commit_claims(std::shared_ptr<storage::writer> writer, std::string branch_id)
{
    return async::make_retryable_promise([writer, branch_id] { return close_once(writer, branch_id); },
                                         contention_policy());
}

async::promise<void> reopen_commit_claims(std::shared_ptr<storage::writer> writer, std::string branch_id,
                                          std::uint32_t next)
{
    return async::make_retryable_promise([writer, branch_id, next] { return reopen_once(writer, branch_id, next); },
                                         contention_policy());
}

} // namespace morvlog
