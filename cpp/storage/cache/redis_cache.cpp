/*
 * Talks to a redis server through a small pool of blocking hiredis connections. Configuring builds
 * a pool without opening a socket and swaps it into the cache under `mutex`. A command copies the
 * pool pointer, picks a connection in turn, locks it, connects if needed, sends, and hands back
 * the reply. The public operations differ in the command they build and the reply type they
 * accept; an unusable reply ends there as a miss or a no-op. A pool may be replaced while commands
 * run, because each command's own pointer keeps its pool alive.
 */
#include "storage/cache/redis_cache.hpp"

#include <hiredis/hiredis.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/logger.hpp"
#include "base/logger_names.hpp"

namespace storage {

namespace {

// Searched for anywhere in a path, so only the `$` ties it to the end: "a/b.jsonl" matches,
// "a/b.jsonl.tmp" does not.
constexpr std::string_view commit_file_pattern = R"(\.(jsonl|jsonl\.lz4)$)";
// Compared with `<=`, so a new attempt is made once a full 5'000'000'000 ns have passed since the
// last failure.
constexpr std::int64_t reconnect_interval_ns = 4'999'999'999;
// 1.5 seconds. It bounds the connection attempt and, through `redisSetTimeout`, each later read or
// write on the socket, so a silent server cannot hold a caller indefinitely.
constexpr timeval connect_timeout{1, 500'000};

const auto& log_name = base::logger_names::storage;

// Steady rather than wall-clock time, so that a clock adjustment neither shortens nor prolongs the
// wait between reconnects.
std::int64_t monotonic_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct reply_deleter {
    void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using reply_ptr = std::unique_ptr<redisReply, reply_deleter>;

// Except in the destructor, the caller must hold `c.mutex`: hiredis contexts are not thread-safe.
// Clearing the pointer makes a second call harmless and tells `ensure_connected` that a connection
// must be made.
void close_connection(redis_connection& c) noexcept
{
    if (c.context != nullptr) {
        redisFree(c.context);
        c.context = nullptr;
    }
}

void close_pool(redis_pool& pool) noexcept
{
    for (auto& c : pool.connections) {
        // Waits for the command running on this connection, if there is one. A command that took
        // the pool earlier may still reconnect afterwards; `~redis_connection` closes that socket
        // when the last pool pointer goes.
        std::lock_guard lock(c->mutex);
        close_connection(*c);
    }
}

// Makes a fresh connection whatever the state of the old one and without looking at the reconnect
// interval, which is the caller's concern. On failure `context` is null and the time is noted for
// `ensure_connected`. The caller holds `c.mutex`.
bool connect(redis_connection& c, const redis_endpoint& endpoint)
{
    close_connection(c);
    c.context = redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, connect_timeout);
    c.owner_pid = ::getpid();
    // hiredis returns null when it cannot allocate, but reports a refused or timed-out connection
    // through `err` on a context that must still be freed.
    bool ok = c.context != nullptr && c.context->err == 0;
    if (ok) {
        redisSetTimeout(c.context, connect_timeout);
        if (!endpoint.password.empty()) {
            reply_ptr reply(static_cast<redisReply*>(
                redisCommand(c.context, "AUTH %b", endpoint.password.data(), endpoint.password.size())));
            // No reply means that the connection broke or timed out. An error reply means that the
            // server refused the password; both give up the connection, so it is not used
            // unauthenticated.
            if (!reply) {
                ok = false;
            } else if (reply->type == REDIS_REPLY_ERROR) {
                base::log_warning(log_name, "redis_cache: AUTH failed: {}", std::string_view(reply->str, reply->len));
                ok = false;
            }
        }
    }
    if (!ok) {
        close_connection(c);
        c.last_failed_attempt = monotonic_ns();
    }
    return ok;
}

bool ensure_connected(redis_connection& c, const redis_endpoint& endpoint)
{
    if (c.context != nullptr && c.owner_pid != ::getpid()) {
        // Made before a fork: the parent keeps the socket, this process
        // connects on its own.
        return connect(c, endpoint);
    }
    // hiredis keeps `err` set after an I/O failure and such a context cannot be used again, so a
    // non-zero value leads to a new connection below.
    if (c.context != nullptr && c.context->err == 0) {
        return true;
    }
    // While the server is down, commands return at once as misses instead of each waiting up to
    // 1.5 seconds to connect. The interval is kept per connection, so each one in the pool makes
    // its own attempts.
    if (monotonic_ns() - c.last_failed_attempt <= reconnect_interval_ns) {
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    const bool ok = connect(c, endpoint);
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    if (ok) {
        base::log_info(log_name, "redis_cache: reconnected to {}:{} ({}us)", endpoint.host, endpoint.port, us);
    } else {
        base::log_warning(log_name, "redis_cache: reconnect failed to {}:{} ({}us)", endpoint.host, endpoint.port, us);
    }
    return ok;
}

std::shared_ptr<redis_pool> current_pool(redis_cache& cache)
{
    // The lock covers only the copy of the pointer. Holding it during a command would make all
    // commands wait for each other.
    std::lock_guard lock(cache.mutex);
    return cache.pool;
}

// Runs `send` (context -> reply) on the next connection of the round-robin,
// with one immediate reconnect and resend when no reply comes back. The
// reply is empty when the cache is off or the server cannot be reached.
template <typename Send>
reply_ptr run_command(redis_cache& cache, Send send)
{
    const auto pool = current_pool(cache);
    if (!pool) {
        return nullptr;
    }
    // The counter runs on and the remainder picks the slot: with four connections, counts 0 to 5
    // give 0, 1, 2, 3, 0, 1. The pool must not be empty, which `redis_cache_configure` ensures by
    // filling it before publishing it.
    const auto index = pool->next_connection.fetch_add(1) % pool->connections.size();
    auto& c = *pool->connections[index];
    std::lock_guard lock(c.mutex);
    if (!ensure_connected(c, pool->endpoint)) {
        return nullptr;
    }
    reply_ptr reply(static_cast<redisReply*>(send(c.context)));
    // A server may have closed an idle connection, which shows only when a command is sent. `send`
    // can therefore run twice and must leave its arguments intact. An error reply from the server
    // is a reply and is not resent.
    if (!reply && connect(c, pool->endpoint)) {
        reply.reset(static_cast<redisReply*>(send(c.context)));
    }
    return reply;
}

// Commands of any number of binary-safe arguments.
struct argument_vector {
    // Views into the caller's text, without copies: the text must stay alive until `send` returns.
    // Entry i of `sizes` belongs to entry i of `data`, so no terminating zero is needed.
    std::vector<const char*> data;
    std::vector<std::size_t> sizes;

    void add(std::string_view a)
    {
        data.push_back(a.data());
        sizes.push_back(a.size());
    }
    void* send(redisContext* c)
    {
        return redisCommandArgv(c, static_cast<int>(data.size()), data.data(), sizes.data());
    }
};

// A null result is stored as "no filter", which lets every path pass.
std::shared_ptr<const std::regex> compile_filter()
{
    try {
        auto filter = std::make_shared<const std::regex>(std::string(commit_file_pattern));
        base::log_info(log_name, "redis_cache: path filter: {}", commit_file_pattern);
        return filter;
    } catch (const std::regex_error& e) {
        base::log_warning(log_name, "redis_cache: invalid path pattern '{}': {}", commit_file_pattern, e.what());
        return nullptr;
    }
}

} // namespace

redis_connection::~redis_connection()
{
    close_connection(*this);
}

redis_cache::~redis_cache()
{
    if (pool) {
        close_pool(*pool);
    }
}

namespace {

void configure_from_environment(redis_cache& cache)
{
    const char* url = std::getenv("MORVENIC_REDIS_URL");
    // Without a URL the cache is left as it is; a pool configured earlier stays in use.
    if (url != nullptr && *url != '\0') {
        redis_cache_configure(cache, url);
    }
}

// The environment is read when the cache is first used, so that the cache is
// on wherever MORVENIC_REDIS_URL asks for it, even before the process
// services run their own configuration.
redis_cache& make_instance()
{
    static redis_cache cache;
    configure_from_environment(cache);
    return cache;
}

} // namespace

redis_cache& redis_cache_instance()
{
    // Initialised once, even when several threads arrive together. Code run by `make_instance`
    // must use the cache it is given: calling this function from there would re-enter the
    // initialisation, which is undefined.
    static redis_cache& cache = make_instance();
    return cache;
}

void redis_cache_configure(redis_cache& cache, std::string_view url)
{
    {
        // Set before the pool is published, so that a cache being turned on for the first time
        // already has its filter when `redis_cache_is_connected` becomes true.
        std::unique_lock lock(cache.filter_lock);
        cache.filter = compile_filter();
    }
    auto pool = std::make_shared<redis_pool>();
    pool->endpoint = parse_redis_url(url);
    pool->ttl_seconds = redis_pool::default_ttl_seconds;
    if (pool->endpoint.tls) {
        base::log_warning(log_name, "redis_cache: TLS (rediss://) not yet supported, connecting without TLS");
    }
    for (std::size_t i = 0; i < redis_pool::size; ++i) {
        // Only the objects are made here; the first command on each one opens its socket in
        // `ensure_connected`.
        pool->connections.push_back(std::make_unique<redis_connection>());
    }
    base::log_info(log_name, "redis_cache: pool initialized (lazy connect, url={}:{}, ttl={}s)", pool->endpoint.host,
                   pool->endpoint.port, pool->ttl_seconds);
    std::shared_ptr<redis_pool> previous;
    {
        std::lock_guard lock(cache.mutex);
        previous = std::exchange(cache.pool, std::move(pool));
    }
    // Closed after `cache.mutex` is released, since `close_pool` can wait for a running command
    // and other threads need that mutex to fetch the new pool.
    if (previous) {
        close_pool(*previous);
    }
}

void configure_redis_cache_from_environment()
{
    configure_from_environment(redis_cache_instance());
}

void redis_cache_reset(redis_cache& cache)
{
    {
        std::unique_lock lock(cache.filter_lock);
        cache.filter.reset();
    }
    std::shared_ptr<redis_pool> previous;
    {
        std::lock_guard lock(cache.mutex);
        // Moving from the pointer leaves it null, which is the "off" state that `current_pool`
        // reports to later commands.
        previous = std::move(cache.pool);
    }
    if (previous) {
        close_pool(*previous);
    }
}

bool redis_cache_is_connected(redis_cache& cache)
{
    std::lock_guard lock(cache.mutex);
    return cache.pool != nullptr;
}

bool redis_cache_passes_filter(redis_cache& cache, std::string_view path)
{
    std::shared_lock lock(cache.filter_lock);
    return !cache.filter || std::regex_search(path.begin(), path.end(), *cache.filter);
}

bool redis_cache_get(redis_cache& cache, std::string_view key, std::string& out)
{
    try {
        const auto reply =
            run_command(cache, [&](redisContext* c) { return redisCommand(c, "GET %b", key.data(), key.size()); });
        // An absent key comes back as a nil reply, not a string, and leaves `out` untouched. A
        // stored empty value is still a hit.
        if (!reply || reply->type != REDIS_REPLY_STRING) {
            return false;
        }
        out.assign(reply->str, reply->len);
        return true;
    } catch (...) {
        return false;
    }
}

std::vector<std::optional<std::string>> redis_cache_mget(redis_cache& cache, std::span<const std::string> keys)
{
    std::vector<std::optional<std::string>> values(keys.size());
    // MGET without keys is an error in redis, so the server is not asked.
    if (keys.empty()) {
        return values;
    }
    try {
        argument_vector args;
        args.add("MGET");
        for (const auto& k : keys) {
            args.add(k);
        }
        const auto reply = run_command(cache, [&](redisContext* c) { return args.send(c); });
        // Values are matched to keys by position, so an array of another length cannot be assigned
        // to them.
        if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != keys.size()) {
            return values;
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const auto* e = reply->element[i];
            if (e != nullptr && e->type == REDIS_REPLY_STRING) {
                values[i].emplace(e->str, e->len);
            }
        }
    } catch (...) {
        // An exception halfway through the copy drops the values already filled in, so the caller
        // sees plain misses.
        values.assign(keys.size(), std::nullopt);
    }
    return values;
}

void redis_cache_set(redis_cache& cache, std::string_view key, std::string_view value, std::int32_t ttl_seconds)
{
    try {
        // The reply is dropped: a value that was not stored is simply missed later. Redis rejects
        // a TTL of zero or less, in which case nothing is stored.
        run_command(cache, [&](redisContext* c) {
            return redisCommand(c, "SETEX %b %d %b", key.data(), key.size(), static_cast<int>(ttl_seconds),
                                value.data(), value.size());
        });
    } catch (...) {
    }
}

void redis_cache_set(redis_cache& cache, std::string_view key, std::string_view value)
{
    std::int32_t ttl = 0;
    // The pool is needed here only for its TTL; `run_command` fetches it again and does nothing if
    // the cache was turned off in between.
    if (const auto pool = current_pool(cache)) {
        ttl = pool->ttl_seconds;
    } else {
        return;
    }
    redis_cache_set(cache, key, value, ttl);
}

bool redis_cache_set_if_absent(redis_cache& cache, std::string_view key, std::string_view value,
                               std::int32_t ttl_seconds)
{
    try {
        const auto reply = run_command(cache, [&](redisContext* c) {
            return redisCommand(c, "SET %b %b NX EX %d", key.data(), key.size(), value.data(), value.size(),
                                static_cast<int>(ttl_seconds));
        });
        // Redis answers a status when it stored the value and nil when NX found the key already
        // there.
        return reply && reply->type == REDIS_REPLY_STATUS;
    } catch (...) {
        return false;
    }
}

std::int64_t redis_cache_unlink(redis_cache& cache, std::span<const std::string> keys)
{
    if (keys.empty()) {
        return 0;
    }
    try {
        argument_vector args;
        args.add("UNLINK");
        for (const auto& k : keys) {
            args.add(k);
        }
        const auto reply = run_command(cache, [&](redisContext* c) { return args.send(c); });
        if (!reply || reply->type != REDIS_REPLY_INTEGER) {
            return 0;
        }
        return reply->integer < 0 ? 0 : reply->integer;
    } catch (...) {
        return 0;
    }
}

std::string redis_glob_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The backslash is escaped too, or it would swallow the escape of the character after it:
        // `a*[1]` becomes `a\*\[1\]`.
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// The cursor travels with each request, so successive pages may use different connections of the
// pool. SCAN may return a key more than once, and repeats are kept.
std::vector<std::string> redis_cache_scan(redis_cache& cache, std::string_view pattern)
{
    std::vector<std::string> keys;
    try {
        unsigned long long cursor = 0;
        do {
            const auto reply = run_command(cache, [&](redisContext* c) {
                return redisCommand(c, "SCAN %llu MATCH %b COUNT 1000", cursor, pattern.data(), pattern.size());
            });
            // An unusable reply or cursor ends the scan; the keys found so
            // far are still answered.
            if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
                reply->element[0]->type != REDIS_REPLY_STRING || reply->element[1]->type != REDIS_REPLY_ARRAY) {
                break;
            }
            const std::string_view text(reply->element[0]->str, reply->element[0]->len);
            const auto parsed = std::from_chars(text.data(), text.data() + text.size(), cursor);
            // The whole text must be a number: "17x" stops at the 'x' and ends the scan rather
            // than continuing from 17.
            if (text.empty() || parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size()) {
                break;
            }
            const auto* batch = reply->element[1];
            // A batch may be empty while the cursor is not 0, so the loop ends on the cursor and
            // not on an empty batch.
            for (std::size_t i = 0; i < batch->elements; ++i) {
                if (batch->element[i]->type == REDIS_REPLY_STRING) {
                    keys.emplace_back(batch->element[i]->str, batch->element[i]->len);
                }
            }
        } while (cursor != 0);
    } catch (...) {
        return keys;
    }
    return keys;
}

} // namespace storage
