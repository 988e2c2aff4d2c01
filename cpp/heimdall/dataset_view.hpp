#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "heimdall/column_view.hpp"
#include "heimdall/schema_view.hpp"
#include "icm/json_wrapper/json.hpp"
#include "nd/values/dict.hpp"

namespace heimdall {

// One column's rows of a range read over several columns: the column's name,
// the promise of its values and the column they were read from, which tells
// apart a column dropped and added again under the same name.
struct column_rows {
    std::string name;
    async::promise<nd::array> values;
    std::shared_ptr<const column_view> column;
};

// The read interface of a dataset or of a query result: an ordered list of
// columns with a schema, a row count, metadata and a JSON description from
// which an equal view can be opened again. Views and their columns are
// owned by shared pointers: a column handed out stays alive for its holder
// even when another thread drops it from the view.
class dataset_view : public std::enable_shared_from_this<dataset_view> {
public:
    dataset_view() = default;
    dataset_view(const dataset_view&) = delete;
    dataset_view& operator=(const dataset_view&) = delete;
    virtual ~dataset_view();

    // By default built from the columns in order: each column's name and
    // type, identifier 0, no default value.
    virtual std::shared_ptr<schema_view> schema() const;
    // By default the size of the longest column (the first of equally long
    // ones); 0 without columns.
    virtual std::int64_t size() const;
    virtual icm::json to_json() const = 0;
    // By default an empty dictionary.
    virtual nd::dict metadata() const;
    virtual std::int32_t columns_count() const = 0;
    // The column at 0 <= index < columns_count().
    virtual std::shared_ptr<column_view> get_column_view(std::int32_t index) const = 0;
    // Whether the columns always hold the same rows (the columns of one
    // store share its row list): their lengths are then equal even when
    // another thread adds or deletes rows between two reads of them. False
    // by default.
    virtual bool columns_share_rows() const { return false; }
    // Every column in order, taken from one state of the view: a view whose
    // columns another thread changes answers from before or after the
    // change, never a mix of both, and never an index past a count taken at
    // another moment. By default the columns counted, then taken one by one,
    // which holds for views whose columns never change.
    virtual std::vector<std::shared_ptr<column_view>> column_views() const;
    // The view a query reads: one state of this view that its later changes
    // never reach, for as long as anything holds it. By default the view
    // itself, which holds for views whose rows never change (query results
    // among them).
    virtual std::shared_ptr<dataset_view> query_snapshot();
    // The first column named `name` (byte for byte) in one state of the
    // view, as `column_views` gives it; null when there is none.
    std::shared_ptr<column_view> column_view_named(std::string_view name) const;
    // Rows [begin, end) of every column in order, from one state of the view
    // as `column_views` gives it: the stored bytes of the columns named in
    // `stored_bytes` (`request_range_bytes`), the decoded values of the
    // others (`request_range` with `allocator`). Throws what the columns'
    // range checks throw. By default each column is requested on its own; a
    // view whose columns share one store requests them together.
    virtual std::vector<column_rows> request_column_rows(std::int64_t begin, std::int64_t end,
                                                         storage::fetch_options options,
                                                         const std::set<std::string, std::less<>>& stored_bytes,
                                                         const std::shared_ptr<nd::array_allocator>& allocator) const;
};

// The number of rows every column can deliver: the size of the shortest
// column (the first of equally short ones); 0 without columns.
std::int64_t dataset_length(const dataset_view& view);

} // namespace heimdall
