#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/dispatch/writer.hpp"

namespace storage {

// Writes the objects kept as files below one local directory. `put`,
// `put_pieces` and `write_if_match` go through a temporary file renamed into
// place; `write_if_match` and `remove_if_match` serialise on the object's lock
// file (its path and ".lock") with flock. Disk work runs on the general
// background queue.
//
// Durability: every written file is synced once, when its bytes are all
// written (a temporary file before its rename). Directory syncs are batched:
// `put`, `put_pieces` and `write_if_match` note their directory, and `write_exclusive`
// (which stores commit files) syncs every noted directory below its root but
// its own together with its file's bytes, then links its name to them, then
// syncs its own directory, all before its promise is fulfilled. So a commit's datafiles and their names are durable
// before its commit file exists, and the commit file and the counter renamed beside it are durable when the commit is
// reported done. A directory a write makes is synced in its parent once: noted like a written file's directory, or,
// above the root (the root itself made), synced at once. Each sync goes through the hook of
// `storage::set_file_sync_hook`.
class filesystem_writer final : public writer {
public:
    // `root` is brought to root form; `options` as for `filesystem_reader`.
    explicit filesystem_writer(const std::string& root, settings_map options = {});

    std::shared_ptr<reader> get_reader() override;
    // The returned ETag is empty: ask `meta` or `get_with_etag` for it.
    async::promise<resource_meta> put(const std::string& path, base::read_buffer data) override;
    // Writes the pieces where they lie, in gathered writes.
    async::promise<resource_meta> put_pieces(const std::string& path, std::vector<base::read_buffer> pieces) override;
    std::shared_ptr<writer> subpath(const std::string& path) override;
    // False when nothing was there or the removal failed.
    async::promise<bool> remove(const std::string& path) override;
    // Removes the tree at the key without following links inside it; the
    // empty key empties the root (refused at the filesystem root).
    async::promise<bool> remove_prefix(const std::string& path) override;
    async::promise<resource_meta> write_exclusive(const std::string& path, base::read_buffer data) override;
    async::promise<resource_meta> write_if_match(const std::string& path, base::read_buffer data,
                                                 const std::string& etag) override;
    async::promise<bool> remove_if_match(const std::string& path, const std::string& etag) override;

    settings_map options() const override { return options_; }
    std::string url() const override { return root_; }
    async::promise<void> ensure_fresh_credentials() override;
    // Syncs the directories noted below the root before the call.
    async::promise<void> sync_written_names() override;

private:
    // The full path of a key, after refusing keys that leave the root.
    std::string full_path(const std::string& path) const;

    const std::string root_;
    const settings_map options_;
};

} // namespace storage
