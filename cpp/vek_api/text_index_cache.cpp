/*
 * Brings the metadata documents and segment objects of inverted indexes from storage into memory
 * and keeps byte copies in a local cache directory. Metadata goes through
 * request_and_cache_inverted_metadata; segments go through fetch_named_segments, which starts all
 * reads, waits for them together and tries to cache the bytes before it hands them over. Metadata
 * has to be fetched first if segments are to be cached, because they are written only into a
 * directory that already exists. The cache is optional: without one, reads from storage still
 * deliver their result. Continuations hold the state by shared pointer, so it outlives the reads.
 */
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "async/continuation_target.hpp"
#include "async/when_all.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "vek/errors.hpp"
#include "vek_api/index_cache_files.hpp"
#include "vek_api/text_index_state.hpp"

namespace vek_api::impl {

namespace {

using async::targets::here;

// Reads that a waiting caller depends on.
constexpr std::int32_t highest_priority = 2147483647;

std::string checked_name(const std::string& name)
{
    // The name becomes part of a storage key, so one that is_safe_path_part rejects must throw
    // before it is joined.
    if (!is_safe_path_part(name)) {
        throw vek::exception("Invalid inverted index name '" + name + "'.");
    }
    return name;
}

} // namespace

std::filesystem::path text_index_state::index_cache_directory() const
{
    // Joining onto an empty directory would give the relative path "vdb_indexes", so having no
    // cache is reported as an empty path, which callers must test for.
    return cache_.empty() ? std::filesystem::path() : cache_.directory() / "vdb_indexes";
}

std::optional<std::filesystem::path> text_index_state::existing_index_cache_directory() const
{
    const auto directory = index_cache_directory();
    if (directory.empty()) {
        return std::nullopt;
    }
    const bool exists = path_exists(directory);
    base::log_debug(base::logger_names::index, "vdb index cache - {}: {}", directory.string(), exists);
    if (!exists) {
        return std::nullopt;
    }
    return directory;
}

std::string text_index_state::storage_key(const std::string& id, const std::string& suffix) const
{
    // Only the id is checked here; a caller that builds the suffix from a name must check that
    // name itself. The prefix is joined without a separator: prefix "t/", id "ab" and suffix
    // "_inv_s1" give "t/vdb_indexes/ab_inv_s1".
    return column_.tensor_prefix + "vdb_indexes/" + checked_name(id) + suffix;
}

async::promise<std::string> text_index_state::request_and_cache_inverted_metadata(const std::string& id)
{
    // A failure before the read starts becomes a failed promise, so callers meet errors in one
    // place.
    try {
        if (!descriptor(id)) {
            throw vek::exception("Invalid vdb index id.");
        }
        const auto key = storage_key(id, "_inverted_metadata");
        auto self = shared_from_this();
        storage::fetch_options options;
        options.priority = highest_priority;
        return column_.storage->get(key, storage::whole_object, options)
            .then(
                [self, id](base::read_buffer bytes) {
                    const auto file = self->cache_.inverted_metadata_file(id);
                    // With no file path, or when prepare returns false, the write is skipped and
                    // the text is still returned.
                    if (!file.empty() && self->cache_.prepare(file)) {
                        write_file(bytes, file);
                    }
                    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                },
                here());
    } catch (...) {
        return async::make_error_promise<std::string>(std::current_exception());
    }
}

async::promise<vdb_v3::impl::inverted_segment_list> text_index_state::request_inverted_metadata(const std::string& id)
{
    return request_and_cache_inverted_metadata(id).then(
        [](std::string text) { return vdb_v3::impl::parse_inverted_index_metadata(text.data(), text.size()); }, here());
}

vdb_v3::impl::inverted_segment_list text_index_state::read_cached_metadata(const std::string& id) const
{
    const auto file = cache_.inverted_metadata_file(id);
    std::ifstream in(file, std::ios::binary);
    if (file.empty() || !in) {
        throw std::runtime_error("Unable to open metadata file: " + file.string());
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return vdb_v3::impl::parse_inverted_index_metadata(text.data(), text.size());
}

std::optional<vdb_v3::impl::inverted_segment_list> text_index_state::try_cached_metadata(const std::string& id) const
{
    const auto file = cache_.inverted_metadata_file(id);
    // An absent file is an ordinary miss and gives no warning; one that exists but fails to open
    // or parse does. Both give nullopt, which sends request_inverted_index to storage.
    if (!path_exists(file)) {
        return std::nullopt;
    }
    try {
        return read_cached_metadata(id);
    } catch (const std::exception& error) {
        base::log_warning(base::logger_names::index, "vdb index cache - {} unreadable, read from storage: {}",
                          file.string(), error.what());
        return std::nullopt;
    }
}

void text_index_state::read_segment_objects(const std::string& id, const std::vector<std::string>& names,
                                            read_callback done, std::int32_t priority)
{
    std::vector<async::promise<base::read_buffer>> reads;
    // Results leave through done: buffers with a null error, or no buffers with an error. A
    // failure in this block calls done before the method returns.
    try {
        if (!descriptor(id)) {
            throw vek::exception("Invalid vdb index id.");
        }
        if (names.empty()) {
            throw vek::exception("Inverted Index Segment Name not found.");
        }
        // All keys are built, and so all names checked, before the first read starts: one bad name
        // among three means no read at all.
        std::vector<std::string> keys;
        for (const auto& name : names) {
            keys.push_back(storage_key(id, "_inv_" + checked_name(name)));
        }
        storage::fetch_options options;
        options.priority = priority;
        for (const auto& key : keys) {
            reads.push_back(column_.storage->get(key, storage::whole_object, options));
        }
    } catch (...) {
        done({}, std::current_exception());
        return;
    }
    async::when_all(std::move(reads))
        .then(
            [done = std::move(done)](async::result<std::vector<base::read_buffer>>&& r) {
                if (r.has_value()) {
                    done(std::move(r.value()), nullptr);
                } else {
                    // A cancelled read carries no exception, so one is made here. With a null
                    // error the callback would take the empty buffer list for a success and index
                    // into it.
                    done({}, r.has_exception() ? r.exception()
                                               : std::make_exception_ptr(vek::exception("Segment read cancelled.")));
                }
            },
            here());
}

async::promise<fetched_segment_list> text_index_state::fetch_named_segments(const std::string& id,
                                                                            std::vector<std::string> names)
{
    auto [handle, result] = async::make_promise_handle<fetched_segment_list>();
    auto self = shared_from_this();
    read_segment_objects(
        id, names,
        [self, id, names, handle](std::vector<base::read_buffer> buffers, std::exception_ptr error) {
            if (handle.is_cancelled()) {
                return;
            }
            if (error) {
                handle.set_exception(error);
                return;
            }
            fetched_segment_list fetched;
            // Pairing is by position: the reads were started in the order of names, so buffers[i]
            // belongs to names[i].
            for (std::size_t i = 0; i < names.size(); ++i) {
                fetched.emplace_back(names[i], std::move(buffers[i]));
            }
            // Has to come before set_value, which moves the list away.
            self->cache_segments(id, fetched);
            handle.set_value(std::move(fetched));
        },
        highest_priority);
    return std::move(result);
}

void text_index_state::cache_segments(const std::string& id, const fetched_segment_list& fetched) const
{
    const auto exists = [this] {
        const auto directory = index_cache_directory();
        if (directory.empty()) {
            return false;
        }
        const bool found = path_exists(directory);
        base::log_debug(base::logger_names::index, "vdb partitioned index cache - {} exists: {}", directory.string(),
                        found);
        return found;
    };
    // Segments are cached only once the metadata document has made the
    // directory; before that a load reads them from storage again.
    if (!exists()) {
        return;
    }
    for (const auto& [name, bytes] : fetched) {
        // Looked up again for each segment, since the directory may disappear while the loop runs;
        // the loop then stops.
        if (!exists()) {
            return;
        }
        const auto file = cache_.inverted_segment_file(id, name);
        if (cache_.prepare(file)) {
            write_file(bytes, file);
        }
    }
}

} // namespace vek_api::impl
