/*
 * Answers text searches by loading, growing and keeping inverted indexes, one per id. A request
 * first tries the table of loaded indexes and adds the segments its terms still need. Failing
 * that, it selects segments from cached metadata, or from metadata read from storage, gathers
 * their bytes and builds an index in build_and_keep. New and grown indexes pass through keep,
 * which settles races between requests for the same id. There growth_mutex_ is taken before
 * mutex_; taking them in the opposite order elsewhere could deadlock.
 */
#include "vek_api/text_index_state.hpp"

#include <set>

#include "async/continuation_target.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "nd/kinds/string_array.hpp"
#include "storage/local/local_file_read.hpp"
#include "vdb_v3/index/inverted_text_index.hpp"
#include "vek/errors.hpp"
#include "vek_api/index_cache_files.hpp"

namespace vek_api::impl {

namespace {

using async::targets::here;

constexpr std::int32_t inverted_index_type = 1;

// Copies the list, so the original stays usable for the second build in build_and_keep.
std::vector<vdb_v3::impl::inverted_index_metadata> as_std(const vdb_v3::impl::inverted_segment_list& list)
{
    return {list.begin(), list.end()};
}

} // namespace

std::shared_ptr<text_index_state> text_index_state::make(text_column column)
{
    // Worked out in a statement of its own because it reads column, which the next line moves
    // from. Within one call the order of the two arguments would be unspecified.
    auto cache = tensor_cache_paths::for_tensor(column.storage_url, column.commit_id, column.tensor_key);
    return make(std::move(column), std::move(cache));
}

std::shared_ptr<text_index_state> text_index_state::make(text_column column, tensor_cache_paths cache)
{
    // The constructor is private, so std::make_shared could not reach it. The state must be owned
    // by a shared_ptr, or shared_from_this in the request methods would throw.
    return std::shared_ptr<text_index_state>(new text_index_state(std::move(column), std::move(cache)));
}

text_index_state::text_index_state(text_column column, tensor_cache_paths cache)
    : column_(std::move(column))
    , cache_(std::move(cache))
{
}

const vek::vdb_index_meta* text_index_state::descriptor(const std::string& id) const
{
    // The returned pointer reaches into column_, which is const, so it stays valid as long as the
    // state lives. Callers must test for null, which means that no descriptor has the id.
    for (const auto& d : column_.vdb_indexes) {
        if (d.id == id) {
            return &d;
        }
    }
    return nullptr;
}

std::string text_index_state::text_index_id() const
{
    // Stored order decides: with descriptor types 2, 1, 1 the second one's id is returned, and
    // run_query does not search the third.
    for (const auto& d : column_.vdb_indexes) {
        if (d.type == inverted_index_type) {
            return d.id;
        }
    }
    return {};
}

text_index_pointer text_index_state::loaded_index(const std::string& id) const
{
    // The shared pointer is copied under the lock, so the caller's index stays alive even if its
    // table entry is removed afterwards.
    std::lock_guard lock(mutex_);
    const auto found = loaded_indexes_.find(id);
    return found == loaded_indexes_.end() ? nullptr : found->second;
}

async::promise<text_index_pointer> text_index_state::request_inverted_index(const std::string& id,
                                                                            const query_core::text_search_info& info)
{
    // The search looks for every word of a query value, so the segments of
    // every word are loaded: one term per word. A term holding all of a
    // value's words would select by its first word alone and miss the rows
    // of the others that lie in segments the first word does not reach.
    icm::vector<nd::array> terms;
    for (const auto& texts : info.query_texts) {
        // front() needs at least one entry, so a value without texts adds no term.
        if (!texts.empty()) {
            for (const auto& word : vdb_v3::impl::text_tokens(texts.front())) {
                terms.push_back(nd::make_string_array(word));
            }
        }
    }
    return request_inverted_index(id, std::move(terms));
}

async::promise<icm::vector<icm::roaring>> text_index_state::run_query(const query_core::text_search_info& info)
{
    // The search runs in a continuation, perhaps after the caller's info is gone, so the lists and
    // info are copied for it.
    std::vector<std::vector<std::string>> lists(info.query_texts.begin(), info.query_texts.end());
    return request_inverted_index(text_index_id(), info)
        .then([lists = std::move(lists),
               info](text_index_pointer index) mutable { return index->search_inverted_index(std::move(lists), info); },
              here())
        .then(
            [](std::vector<icm::roaring> sets) {
                // Only the container type changes: the sets are moved across in order, so position
                // i here is position i of the search result.
                icm::vector<icm::roaring> out;
                out.reserve(sets.size());
                for (auto& set : sets) {
                    out.push_back(std::move(set));
                }
                return out;
            },
            here());
}

async::promise<text_index_pointer> text_index_state::request_index(const std::string& id)
{
    // Without terms this takes the same route as a search, so the index is kept and later searches
    // add just the segments they lack.
    return request_inverted_index(id, icm::vector<nd::array>());
}

async::promise<text_index_pointer> text_index_state::request_inverted_index(const std::string& id,
                                                                            icm::vector<nd::array> terms)
{
    try {
        // Comes first because a loaded index needs no cache lookup; extend_loaded checks the
        // descriptor itself if it has to fetch.
        if (auto loaded = loaded_index(id)) {
            return extend_loaded(id, std::move(loaded), std::move(terms));
        }
        (void)existing_index_cache_directory();
        const auto* d = descriptor(id);
        if (!d) {
            throw vek::exception("Invalid vdb index id.");
        }
        const std::int32_t type = d->type;
        if (existing_index_cache_directory()) {
            // A cache directory without this index's metadata file (or with
            // one that does not read) is not trusted: the index is read from
            // storage instead, which also writes the file again.
            if (auto list = try_cached_metadata(id)) {
                return load_from_cache(id, type, std::move(*list), terms);
            }
        }
        return load_from_storage(id, type, std::move(terms));
    } catch (...) {
        // load_from_cache reads local files before it has a promise to return, so an error there
        // arrives as a throw and is turned into a failed promise here.
        return async::make_error_promise<text_index_pointer>(std::current_exception());
    }
}

async::promise<text_index_pointer> text_index_state::extend_loaded(const std::string& id, text_index_pointer loaded,
                                                                   icm::vector<nd::array> terms)
{
    // The cast is unchecked: it relies on the table holding only inverted text indexes, which is
    // what make_inverted_index has to supply.
    auto& text = static_cast<vdb_v3::impl::inverted_text_index&>(*loaded).text();
    // Gives the selected segments the index does not hold yet: selected a, b, c with a and c held
    // leaves b. It captures the shared pointer and not the reference text, because it may run in a
    // later continuation.
    auto missing_of = [loaded](const vdb_v3::impl::inverted_segment_list& list, const icm::vector<nd::array>& terms) {
        const auto names = static_cast<vdb_v3::impl::inverted_text_index&>(*loaded).text().segment_names();
        const std::set<std::string> held(names.begin(), names.end());
        std::vector<std::string> missing;
        for (auto& name : vdb_v3::impl::select_inverted_segments(list, terms)) {
            if (!held.count(name)) {
                missing.push_back(std::move(name));
            }
        }
        return missing;
    };
    auto self = shared_from_this();
    // Nothing missing has to return early, since fetch_named_segments fails on an empty name list.
    // Otherwise loaded is offered to keep as the candidate: an index still in the table under this
    // id is grown and returned, and if the entry is gone, loaded is entered again.
    auto add_missing = [self, id, loaded](std::vector<std::string> missing) -> async::promise<text_index_pointer> {
        if (missing.empty()) {
            return async::make_fulfilled_promise(loaded);
        }
        (void)self->existing_index_cache_directory();
        const auto* d = self->descriptor(id);
        if (!d) {
            return async::make_error_promise<text_index_pointer>(
                std::make_exception_ptr(vek::exception("Invalid vdb index id.")));
        }
        const std::int32_t type = d->type;
        return self->fetch_named_segments(id, std::move(missing))
            .then([self, id, type,
                   loaded](fetched_segment_list fetched) { return self->keep(id, type, loaded, fetched); },
                  here());
    };
    // The table the index already carries is enough to select segments, so usually no metadata
    // read is needed.
    const auto list = text.metadata_list();
    if (!list.empty()) {
        return add_missing(missing_of(list, terms));
    }
    // An index whose table is empty asks its metadata again every time.
    return request_inverted_metadata(id).then(
        [missing_of, add_missing, terms = std::move(terms)](vdb_v3::impl::inverted_segment_list fresh) {
            return add_missing(missing_of(fresh, terms));
        },
        here());
}

async::promise<text_index_pointer> text_index_state::load_from_cache(const std::string& id, std::int32_t type,
                                                                     vdb_v3::impl::inverted_segment_list list,
                                                                     const icm::vector<nd::array>& terms)
{
    // Each selected segment comes from its cache file if there is one, else from storage. With a,
    // b, c selected and no file for b, mapped holds a and c, b is fetched, and the index is built
    // from a, c, b.
    const auto selected = vdb_v3::impl::select_inverted_segments(list, terms);
    fetched_segment_list mapped;
    std::vector<std::string> uncached;
    for (const auto& name : selected) {
        const auto file = cache_.inverted_segment_file(id, name);
        if (path_exists(file)) {
            // Read, not mapped: the index parses a segment into structures
            // of its own, so a mapping would spare no copy.
            mapped.emplace_back(name, base::read_buffer::adopt(storage::read_local_file(file.c_str())));
        } else {
            uncached.push_back(name);
        }
    }
    // An empty name list would make fetch_named_segments fail, so a fully cached selection
    // continues with an empty, already fulfilled result.
    auto fetched = uncached.empty() ? async::make_fulfilled_promise(fetched_segment_list())
                                    : fetch_named_segments(id, std::move(uncached));
    return build_and_keep(id, type, std::move(list), std::move(fetched), std::move(mapped));
}

async::promise<text_index_pointer> text_index_state::load_from_storage(const std::string& id, std::int32_t type,
                                                                       icm::vector<nd::array> terms)
{
    auto self = shared_from_this();
    return request_inverted_metadata(id).then(
        [self, id, type, terms = std::move(terms)](vdb_v3::impl::inverted_segment_list list) {
            auto selected = vdb_v3::impl::select_inverted_segments(list, terms);
            // The terms may select no segment at all. The index is then built from the metadata
            // alone, without a fetch that would fail for lack of names.
            auto fetched =
                selected.empty()
                    ? async::make_fulfilled_promise(fetched_segment_list())
                    : self->fetch_named_segments(id, std::vector<std::string>(selected.begin(), selected.end()));
            // The empty last argument says that nothing came from the cache, so a failed build is
            // reported and not tried again.
            return self->build_and_keep(id, type, std::move(list), std::move(fetched), {});
        },
        here());
}

async::promise<text_index_pointer> text_index_state::build_and_keep(const std::string& id, std::int32_t type,
                                                                    vdb_v3::impl::inverted_segment_list list,
                                                                    async::promise<fetched_segment_list> fetched,
                                                                    fetched_segment_list mapped)
{
    auto self = shared_from_this();
    return std::move(fetched).then(
        [self, id, type, list = std::move(list),
         mapped = std::move(mapped)](fetched_segment_list read) mutable -> async::promise<text_index_pointer> {
            // Mapped segments first, then those read, each in selection order.
            fetched_segment_list all = mapped;
            // Both lists are copied, not moved: if the build fails, the names in mapped and the
            // bytes in read are needed for the second attempt.
            all.insert(all.end(), read.begin(), read.end());
            try {
                auto built = vdb_v3::impl::make_inverted_index(all, type, as_std(list));
                return async::make_fulfilled_promise(self->keep(id, type, std::move(built), all));
            } catch (const std::exception& error) {
                // With no cached segment involved there is no local copy to replace, so the error
                // goes on to the caller.
                if (mapped.empty()) {
                    throw;
                }
                // A cached copy that does not read is not trusted: the
                // mapped segments are read from storage again, which also
                // writes their cache files anew.
                base::log_warning(base::logger_names::index, "vdb index cache - {} unreadable, read from storage: {}",
                                  self->index_cache_directory().string(), error.what());
            }
            std::vector<std::string> names;
            for (const auto& segment : mapped) {
                names.push_back(segment.first);
            }
            // Just the segments that came from the cache are fetched again, while those in read
            // are reused. With a and c mapped and b read, a and c are fetched and the second build
            // again gets a, c, b. If that build fails too, the error reaches the caller.
            return self->fetch_named_segments(id, std::move(names))
                .then(
                    [self, id, type, list, read](fetched_segment_list again) {
                        again.insert(again.end(), read.begin(), read.end());
                        auto built = vdb_v3::impl::make_inverted_index(again, type, as_std(list));
                        return self->keep(id, type, std::move(built), again);
                    },
                    here());
        },
        here());
}

text_index_pointer text_index_state::keep(const std::string& id, std::int32_t type, text_index_pointer candidate,
                                          const fetched_segment_list& fetched)
{
    // Held from the look at the segment names until the missing ones are added. Otherwise two
    // requests could both find the same segment absent and both add it.
    std::lock_guard growth(growth_mutex_);
    text_index_pointer stored;
    {
        std::lock_guard lock(mutex_);
        // emplace leaves an existing entry alone, so the first index kept for an id wins and a
        // later candidate is dropped. The lock ends with this block, so loaded_index is not held
        // up while segments are added.
        stored = loaded_indexes_.emplace(id, std::move(candidate)).first->second;
    }
    // Another request may have kept its own index first: the segments this
    // request read for its terms join the kept one, or its search would miss
    // them.
    const auto names = static_cast<vdb_v3::impl::inverted_text_index&>(*stored).text().segment_names();
    // If one request kept an index with a and b while this one built its own from b and c, only c
    // is lacking; it is added to the kept index, which both requests then share.
    const std::set<std::string> held(names.begin(), names.end());
    fetched_segment_list lacking;
    for (const auto& segment : fetched) {
        if (!held.count(segment.first)) {
            lacking.push_back(segment);
        }
    }
    if (!lacking.empty()) {
        vdb_v3::impl::add_inverted_segments(lacking, type, *stored);
    }
    return stored;
}

} // namespace vek_api::impl
