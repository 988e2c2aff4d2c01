#include "morvlog/commit/commit_writer.hpp"

#include "morvlog/commit/commit_index.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

namespace morvlog::impl {

namespace {

void mirror_to_redis(const storage::writer& writer, const std::string& stored_path,
                     const base::read_buffer& stored_bytes, const storage::resource_meta& meta)
{
    mirror_commit_file_to_redis(writer, stored_path, stored_bytes, meta);
}

// The redis read cache's mirror unless a test installs another.
std::atomic<commit_file_mirror> installed_mirror{&mirror_to_redis};

} // namespace

void set_commit_file_mirror(commit_file_mirror mirror) noexcept
{
    installed_mirror.store(mirror);
}

async::promise<commit_file> write_commit_file(std::string_view bytes, const std::string& path,
                                              const std::shared_ptr<storage::writer>& writer)
{
    auto stored = encode_stored_commit(path, bytes);
    auto target = stored.path;
    auto data = stored.bytes;
    const auto record = [writer, target, data](const storage::resource_meta& meta) {
        if (auto mirror = installed_mirror.load()) {
            mirror(*writer, target, data, meta);
        }
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(meta.last_modified.time_since_epoch()).count();
        // The meta's path may be a provider's full key; the commit keeps the
        // root-relative path it was written under.
        commit_file written{target, meta.size, ns};
        add_to_commit_index(*writer, written);
        return written;
    };
    auto stored_meta = writer->write_exclusive(target, data);
    if (stored_meta.holds_value()) {
        // A store that answered where it was asked: the file is recorded
        // here, with no continuation to wait for what is there.
        try {
            return async::make_fulfilled_promise(record(stored_meta.get()));
        } catch (...) {
            return async::make_error_promise<commit_file>(std::current_exception());
        }
    }
    return std::move(stored_meta)
        .then([record](storage::resource_meta meta) { return record(meta); }, async::continuation_target::any_thread());
}

commit_file heavy_commit_file(std::string_view branch_id, std::uint32_t newest)
{
    return commit_file::make(branch_id, newest, 99999999u, 'u');
}

async::promise<commit_file> write_transaction(const transaction& t, const std::string& path,
                                              const std::shared_ptr<storage::writer>& writer,
                                              const std::shared_ptr<committed_payload>& payload)
{
    const auto seconds = current_client_seconds();
    auto bytes = serialize_commit(t.operations, t.message, seconds);
    if (!payload) {
        return write_commit_file(bytes, path, writer);
    }
    // Made before the write starts: nothing may fail the commit once its
    // file can be stored.
    payload->read_back = read_back_operations(t.operations);
    payload->message = t.message;
    payload->client_seconds = seconds;
    auto written = write_commit_file(bytes, path, writer);
    payload->bytes = std::move(bytes);
    if (written.holds_value()) {
        payload->file = written.get();
        return async::make_fulfilled_promise(*payload->file);
    }
    return std::move(written).then(
        [payload](commit_file file) {
            payload->file = file;
            return file;
        },
        async::continuation_target::any_thread());
}

} // namespace morvlog::impl
