/*
 * Lists a branch's commit files from storage and downloads a single one. The listing narrows what
 * the reader returns to commit files directly below the branch's directory and sorts them; the
 * download passes the bytes through and translates only a missing key into the log's own error.
 */
#include "morvlog/listing.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "morvlog/exceptions.hpp"
#include "storage/exceptions.hpp"

namespace morvlog {

async::promise<std::vector<commit_file>> list_commit_files(std::shared_ptr<storage::reader> reader,
                                                           std::string branch_id)
{
    // Checked before the id becomes part of a path.
    check_branch_id(branch_id);
    auto directory = branch_directory(branch_id);
    return reader->list(directory).then(
        [directory](storage::meta_list entries) {
            std::vector<commit_file> files;
            files.reserve(entries.size());
            for (const auto& entry : entries) {
                const std::string_view path = entry.path;
                const auto slash = path.find_last_of('/');
                const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
                // Only names directly below the directory.
                if (path.size() < name.size() + directory.size() - 1 ||
                    path.substr(0, path.size() - name.size()).ends_with(directory) == false) {
                    continue;
                }
                // The well-formed test comes first, so the character at index 10 is read only in
                // names that passed it.
                if (!is_well_formed_commit_file_name(name) || name[10] == 'r') {
                    continue;
                }
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    entry.last_modified.time_since_epoch())
                                    .count();
                // The path is rebuilt from directory and name, so anything the reader put in front
                // of the directory is dropped.
                files.push_back(commit_file{directory + std::string(name), entry.size, ns});
            }
            std::sort(files.begin(), files.end(), commit_file_less);
            return files;
        },
        async::continuation_target::any_thread());
}

async::promise<base::read_buffer> download_commit_file(const std::shared_ptr<storage::reader>& reader,
                                                       const commit_file& file)
{
    // The outcome goes through a handle so that an error can be translated before the caller sees
    // it.
    auto [handle, result] = async::make_promise_handle<base::read_buffer>();
    reader->get(file.path, storage::whole_object, storage::fetch_options{})
        .then(
            [handle, stem = std::string(file.stem())](async::result<base::read_buffer>&& r) {
                if (!r.has_exception()) {
                    handle.set_value(std::move(r.value()));
                    return;
                }
                // Rethrowing is what reveals the type of the stored exception; all but the missing
                // key are passed on unchanged.
                try {
                    std::rethrow_exception(r.exception());
                } catch (const storage::storage_key_not_found&) {
                    handle.set_exception(std::make_exception_ptr(version_not_found_exception(stem)));
                } catch (...) {
                    handle.set_exception(std::current_exception());
                }
            },
            async::continuation_target::any_thread());
    return std::move(result);
}

} // namespace morvlog
