#include "morvenic/index/clustered/mapped_cluster_file.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include "base/exception.hpp"
#include "base/map_file.hpp"
#include "base/place_budget.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "morvenic_core/datafile/datafile_reader_factory.hpp"
#include "nd/values/eval.hpp"
#include "storage/dispatch/forwarding_reader.hpp"

namespace morvenic::impl {

namespace {

// The places of mapped cluster files; a mapping's place is given back when
// its last holder lets it go.
base::place_budget mapped_cluster_files(mapped_cluster_files_most);

// The buffer a storage read answered, kept for the caller that asked for it
// through a datafile reader.
struct answered_buffer {
    std::mutex mutex;
    base::read_buffer bytes;
};

// Asks the storage it wraps to map what it reads whole (a local filesystem
// does; any other storage reads as always) and keeps the buffer answered.
// Opened for one cluster file and dropped after its read.
class mapping_reader final : public storage::forwarding_reader {
public:
    mapping_reader(std::shared_ptr<storage::reader> wrapped, std::shared_ptr<answered_buffer> answered)
        : forwarding_reader(std::move(wrapped))
        , answered_(std::move(answered))
    {
    }

    async::promise<base::read_buffer> get(const std::string& path, storage::byte_range range,
                                          storage::fetch_options options) override
    {
        if (range == storage::whole_object) {
            options.memory_policy = storage::fetch_options::map_policy;
        }
        return forwarding_reader::get(path, range, std::move(options))
            .then(
                [answered = answered_](base::read_buffer&& bytes) {
                    const std::lock_guard lock(answered->mutex);
                    answered->bytes = bytes;
                    return std::move(bytes);
                },
                async::continuation_target::any_thread());
    }

private:
    std::shared_ptr<answered_buffer> answered_;
};

// Whether the evaluated values' bytes lie inside the buffer.
bool lies_in(const nd::array& values, const base::read_buffer& buffer)
{
    const auto bytes = values.data();
    const auto* begin = buffer.data();
    return !bytes.empty() && bytes.data() >= begin && bytes.data() + bytes.size() <= begin + buffer.size();
}

// The file's values read through its datafile reader over `storage`.
async::promise<nd::array> read_values(const std::shared_ptr<storage::reader>& storage,
                                      const morvenic_core::datafile& file)
{
    return morvenic_core::make_datafile_reader(file->format, file, storage)
        ->all_values()
        .then([](nd::array values) { return nd::eval(std::move(values)); }, async::continuation_target::any_thread());
}

// The values a read through a mapping made, with the mapping they lie in;
// rethrows the read's failure.
cluster_file_values mapped_values(async::result<nd::array>&& outcome, answered_buffer& answered,
                                  std::shared_ptr<const void> place)
{
    auto values = std::move(outcome).get();
    base::read_buffer mapping;
    {
        const std::lock_guard lock(answered.mutex);
        mapping = std::move(answered.bytes);
    }
    if (!base::is_mapped(mapping) || !lies_in(values, mapping)) {
        // Read into memory after all (another storage): nothing to watch,
        // no place held.
        return cluster_file_values{std::move(values), {}, nullptr};
    }
    // What the reader checked of the bytes while it made the values holds
    // only if the file did not change meanwhile.
    base::require_unchanged(mapping);
    return cluster_file_values{std::move(values), std::move(mapping), std::move(place)};
}

} // namespace

async::promise<cluster_file_values> read_cluster_file(const std::shared_ptr<storage::reader>& storage,
                                                      const morvenic_core::datafile& file)
{
    auto place = mapped_cluster_files.take();
    if (!place) {
        return read_values(storage, file)
            .then(
                [](nd::array values) {
                    return cluster_file_values{std::move(values), {}, nullptr};
                },
                async::continuation_target::any_thread());
    }
    auto answered = std::make_shared<answered_buffer>();
    auto [producer, consumer] = async::make_promise_handle<cluster_file_values>();
    read_values(std::make_shared<mapping_reader>(storage, answered), file)
        .then(
            [storage, file, answered, place = std::move(place),
             producer = std::move(producer)](async::result<nd::array>&& outcome) mutable {
                if (outcome.is_cancelled()) {
                    // The producer goes uncalled: the read ends cancelled.
                    return;
                }
                try {
                    producer.set_value(mapped_values(std::move(outcome), *answered, std::move(place)));
                } catch (const base::mmap_failed&) {
                    // No mapping could be made (the process's mappings are
                    // spent): the file is read into memory.
                    read_values(storage, file)
                        .then(
                            [producer = std::move(producer)](async::result<nd::array>&& again) mutable {
                                if (again.has_value()) {
                                    producer.set_value(cluster_file_values{std::move(again.value()), {}, nullptr});
                                } else if (again.has_exception()) {
                                    producer.set_exception(again.exception());
                                }
                            },
                            async::continuation_target::any_thread());
                } catch (...) {
                    producer.set_exception(std::current_exception());
                }
            },
            async::continuation_target::any_thread());
    return std::move(consumer);
}

} // namespace morvenic::impl
