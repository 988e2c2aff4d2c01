#include "morvenic_api/transfer/tabular_import.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <duckdb.h>
#include <fmt/format.h>

#include "async/when_all.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/exceptions.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "morvenic_api/transfer/csv_rows.hpp"
#include "morvenic_api/transfer/duckdb_columns.hpp"

namespace morvenic_api {

namespace {

// The import runs on a caller's thread that is neither the main queue nor a
// worker of its own appends, so it may block on them.
template <typename T>
T wait_for(async::promise<T> p)
{
    return async::to_std_future(p).get();
}

// A private folder for the one file DuckDB reads, removed with everything
// in it when the import ends. DuckDB reads files by name and expands glob
// characters and URL prefixes in names, so it is handed only a fixed name
// in this folder: a copy of the given bytes, or a link to the given file.
class scratch_folder {
public:
    scratch_folder()
    {
        auto pattern = (std::filesystem::temp_directory_path() / "morvenic-import-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw exception(fmt::format("IOError: Failed to create a temporary folder. Detail: [errno {}] {}", errno,
                                        std::strerror(errno)));
        }
        path_ = pattern;
    }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
    ~scratch_folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::filesystem::path input() const { return path_ / "input"; }

private:
    std::filesystem::path path_;
};

void place_input(const scratch_folder& folder, const tabular_source& source)
{
    if (const auto* bytes = std::get_if<tabular_bytes>(&source)) {
        std::ofstream out(folder.input(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes->content.data()),
                  static_cast<std::streamsize>(bytes->content.size()));
        if (!out.flush()) {
            throw exception("IOError: Failed to write the imported bytes to a temporary file");
        }
        return;
    }
    const auto& path = std::get<tabular_path>(source).path;
    // Opened once here so that a missing or unreadable file is reported
    // under the caller's name for it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw exception(fmt::format("IOError: Failed to open local file '{}'. Detail: [errno {}] {}", path, error,
                                    std::strerror(error)));
    }
    ::close(fd);
    std::filesystem::create_symlink(std::filesystem::absolute(path), folder.input());
}

// One in-memory DuckDB database that never installs or loads anything from
// the network.
class duckdb_session {
public:
    duckdb_session()
    {
        duckdb_config config = nullptr;
        if (duckdb_create_config(&config) != DuckDBSuccess) {
            throw exception("DuckDB: failed to create a configuration");
        }
        duckdb_set_config(config, "autoinstall_known_extensions", "false");
        duckdb_set_config(config, "autoload_known_extensions", "false");
        char* error = nullptr;
        const auto state = duckdb_open_ext(nullptr, &db_, config, &error);
        duckdb_destroy_config(&config);
        if (state != DuckDBSuccess) {
            std::string text = error ? error : "DuckDB: failed to open a database";
            duckdb_free(error);
            throw exception(text);
        }
        if (duckdb_connect(db_, &connection_) != DuckDBSuccess) {
            duckdb_close(&db_);
            throw exception("DuckDB: failed to connect");
        }
    }
    duckdb_session(const duckdb_session&) = delete;
    duckdb_session& operator=(const duckdb_session&) = delete;
    ~duckdb_session()
    {
        duckdb_disconnect(&connection_);
        duckdb_close(&db_);
    }
    duckdb_connection connection() const noexcept { return connection_; }

private:
    duckdb_database db_ = nullptr;
    duckdb_connection connection_ = nullptr;
};

struct result_holder {
    duckdb_result result{};
    bool filled = false;
    result_holder() = default;
    result_holder(const result_holder&) = delete;
    result_holder& operator=(const result_holder&) = delete;
    ~result_holder()
    {
        if (filled) {
            duckdb_destroy_result(&result);
        }
    }
};

struct chunk_holder {
    duckdb_data_chunk chunk;
    explicit chunk_holder(duckdb_data_chunk c) : chunk(c) {}
    chunk_holder(const chunk_holder&) = delete;
    chunk_holder& operator=(const chunk_holder&) = delete;
    ~chunk_holder() { duckdb_destroy_data_chunk(&chunk); }
};

struct type_holder {
    duckdb_logical_type type;
    explicit type_holder(duckdb_logical_type t) : type(t) {}
    type_holder(const type_holder&) = delete;
    type_holder& operator=(const type_holder&) = delete;
    type_holder(type_holder&& other) noexcept : type(std::exchange(other.type, nullptr)) {}
    ~type_holder()
    {
        if (type != nullptr) {
            duckdb_destroy_logical_type(&type);
        }
    }
};

std::string query_text(const scratch_folder& folder, tabular_format format)
{
    // The name is ours and holds no quote; it is quoted all the same.
    std::string name = folder.input().string();
    std::string quoted;
    for (const char c : name) {
        quoted.push_back(c);
        if (c == '\'') {
            quoted.push_back('\'');
        }
    }
    if (format == tabular_format::parquet) {
        return fmt::format("SELECT * FROM read_parquet('{}')", quoted);
    }
    // The dialect is given, not detected (see csv_rows.hpp); the column
    // types are still detected, from every row (sample_size -1), so that a
    // text past the first rows does not fail a column taken for numbers.
    return fmt::format("SELECT * FROM read_csv('{}', header = true, delim = ',', quote = '\"', escape = '\"', "
                       "comment = '', skip = 0, strict_mode = true, null_padding = false, ignore_errors = false, "
                       "sample_size = -1)",
                       quoted);
}

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The engine's reason for refusing the input, as the caller knows the input:
// the name of the private copy becomes the caller's file name, or "the given
// bytes". What the engine adds after the reason, past the first empty line
// (the echo of the query, the reader options this module sets and advice on
// changing them), is about its own text, not the caller's, and is left out.
std::string engine_reason(const char* error, const scratch_folder& folder, const tabular_source& source)
{
    std::string text = error != nullptr ? error : "DuckDB: the file could not be read";
    for (const char* after : {"\n\n", "\nLINE "}) {
        if (const auto at = text.find(after); at != std::string::npos) {
            text.erase(at);
        }
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    const std::string input = folder.input().string();
    if (const auto* path = std::get_if<tabular_path>(&source)) {
        replace_all(text, input, path->path);
        return text;
    }
    for (const char* quote : {"'", "\""}) {
        const std::string quoted = std::string(quote) + input + quote;
        replace_all(text, "file " + quoted, "the given bytes");
        replace_all(text, quoted, "the given bytes");
    }
    replace_all(text, input, "the given bytes");
    return text;
}

// Reads the whole input through the dialect check; false for an empty input.
bool check_csv_rows(const tabular_source& source)
{
    csv_row_check check;
    if (const auto* bytes = std::get_if<tabular_bytes>(&source)) {
        check.feed(std::string_view(reinterpret_cast<const char*>(bytes->content.data()), bytes->content.size()));
    } else {
        const auto& path = std::get<tabular_path>(source).path;
        std::ifstream in(path, std::ios::binary);
        std::vector<char> block(std::size_t{1} << 20);
        while (in) {
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            check.feed(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
        }
        if (in.bad() || !in.eof()) {
            throw exception(fmt::format("IOError: Failed to read local file '{}'", path));
        }
    }
    check.finish();
    return check.has_header();
}

// Adds the columns, then appends every chunk of the result without waiting,
// then commits once every append has completed.
void import_result(duckdb_result& result, const std::shared_ptr<dataset>& target)
{
    const auto columns = duckdb_column_count(&result);
    std::vector<std::string> names;
    std::vector<type_holder> types;
    names.reserve(columns);
    types.reserve(columns);
    for (idx_t c = 0; c < columns; ++c) {
        names.emplace_back(duckdb_column_name(&result, c));
        types.emplace_back(duckdb_column_logical_type(&result, c));
    }
    // Every type is mapped before a column is added, so an unsupported one
    // leaves the dataset without columns.
    std::vector<morvenic_core::type> column_types;
    column_types.reserve(columns);
    for (const auto& t : types) {
        column_types.push_back(column_type_from_duckdb(t.type));
    }
    for (idx_t c = 0; c < columns; ++c) {
        target->add_column(names[c], column_types[c]);
    }
    std::vector<async::promise<void>> appends;
    while (true) {
        const chunk_holder chunk(duckdb_fetch_chunk(result));
        if (chunk.chunk == nullptr) {
            break;
        }
        const auto rows = duckdb_data_chunk_get_size(chunk.chunk);
        if (rows == 0) {
            continue;
        }
        heimdall::dataset::row_values values;
        for (idx_t c = 0; c < columns; ++c) {
            values.emplace(names[c],
                           array_from_duckdb(duckdb_data_chunk_get_vector(chunk.chunk, c), types[c].type, 0, rows));
        }
        appends.push_back(target->append_rows(std::move(values)));
    }
    wait_for(async::when_all(std::move(appends)));
    wait_for(target->commit());
}

} // namespace

std::shared_ptr<dataset> create_temporary_dataset()
{
    storage::credentials_map none;
    return wait_for(create("tmp://", none, std::nullopt, false, [](dataset* d) { delete d; }));
}

std::shared_ptr<read_only_dataset> import_tabular(tabular_source source, tabular_format format)
{
    auto target = create_temporary_dataset();
    const scratch_folder folder;
    place_input(folder, source);
    // An empty CSV file has no header line: no columns, no rows.
    if (format == tabular_format::csv && !check_csv_rows(source)) {
        wait_for(target->commit());
    } else {
        const duckdb_session session;
        result_holder held;
        const auto state = duckdb_query(session.connection(), query_text(folder, format).c_str(), &held.result);
        held.filled = true;
        if (state != DuckDBSuccess) {
            throw exception(engine_reason(duckdb_result_error(&held.result), folder, source));
        }
        import_result(held.result, target);
    }
    return wait_for(open_read_only_from_reader(target->container()->dataset_reader()));
}

} // namespace morvenic_api
