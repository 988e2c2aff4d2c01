#include "query_engine/results/result_columns.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "duckdb/common/types/date.hpp"
#include "duckdb/common/types/string_type.hpp"
#include "duckdb/common/types/time.hpp"
#include "duckdb/common/types/timestamp.hpp"
#include "duckdb/common/types/vector.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/masked_array.hpp"
#include "nd/kinds/stack.hpp"
#include "nd/kinds/text_block_array.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_engine/results/result_blocks.hpp"
#include "query_engine/results/result_conversion.hpp"
#include "query_engine/scan/engine_dtype.hpp"

namespace query_engine {

namespace {

using id = duckdb::LogicalTypeId;

// Rows are collected as values; the positions of NULL rows apart, so that
// a column without NULL becomes one contiguous array, and one with NULL rows
// that array and a flag per row.
template <typename T, typename Values = icm::vector<T>>
class collected_rows {
public:
    void push(T value) { values_.push_back(std::move(value)); }
    // Room for `more` rows, growing geometrically: an exact reserve per
    // chunk would copy every earlier row again for each chunk.
    void reserve(std::size_t more)
    {
        const std::size_t wanted = values_.size() + more;
        if (wanted > values_.capacity()) {
            values_.reserve(std::max(wanted, 2 * values_.capacity()));
        }
    }
    // `count` values laid out as T, at once with one copy.
    void append_copy(const void* values, std::size_t count)
    {
        const auto old = values_.size();
        values_.resize(old + count, boost::container::default_init);
        std::memcpy(values_.data() + old, values, count * sizeof(T));
    }
    // Row `at`, already appended, is NULL; its value becomes `placeholder`.
    // Rows are marked in increasing order.
    void mark_null(std::size_t at, T placeholder)
    {
        nulls_.push_back(at);
        values_[at] = std::move(placeholder);
    }
    bool has_null() const { return !nulls_.empty(); }
    std::size_t size() const { return values_.size(); }

    // The values and a flag per row marking the NULL rows, as one array of
    // `d` whose NULL rows read as the null value of `null_dtype`; the values
    // are left empty.
    nd::array masked(nd::dtype d, nd::dtype null_dtype)
    {
        icm::vector<std::uint8_t> missing;
        if (!nulls_.empty()) {
            missing.assign(values_.size(), 0);
            for (const auto row : nulls_) {
                missing[row] = 1;
            }
        }
        nulls_.clear();
        return nd::make_masked_array(nd::make_buffer_array(values_.release(), d), std::move(missing), null_dtype);
    }

    Values& values() { return values_; }

private:
    Values values_;
    std::vector<std::size_t> nulls_;
};

// Fixed-size values in a block of the result blocks, growing like a vector.
// The block goes back for a later query when the values are destroyed or,
// once handed over as a buffer, when the buffer's last owner lets it go.
template <typename T>
class block_values {
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= alignof(std::max_align_t));

public:
    block_values() = default;
    block_values(const block_values&) = delete;
    block_values& operator=(const block_values&) = delete;
    ~block_values() { give_back_result_block(std::move(block_)); }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return block_.size() / sizeof(T); }
    T* data() noexcept { return reinterpret_cast<T*>(block_.data()); }
    T& operator[](std::size_t i) noexcept { return data()[i]; }

    void reserve(std::size_t n)
    {
        if (n <= capacity()) {
            return;
        }
        result_block grown = take_result_block(n * sizeof(T));
        if (size_ > 0) {
            std::memcpy(grown.data(), block_.data(), size_ * sizeof(T));
        }
        std::swap(block_, grown);
        give_back_result_block(std::move(grown));
    }
    void resize(std::size_t n, boost::container::default_init_t)
    {
        reserve(n);
        size_ = n;
    }
    void push_back(T value)
    {
        if (size_ == capacity()) {
            reserve(std::max<std::size_t>(16, 2 * size_));
        }
        data()[size_++] = value;
    }

    // The values as a buffer owning the block; the values are left empty.
    base::read_buffer release()
    {
        struct owner {
            result_block block;
            ~owner() { give_back_result_block(std::move(block)); }
        };
        auto held = std::make_shared<owner>();
        const std::size_t bytes = size_ * sizeof(T);
        held->block = std::move(block_);
        block_ = result_block();
        size_ = 0;
        const std::uint8_t* at = held->block.data();
        return base::read_buffer(bytes == 0 ? nullptr : at, bytes, std::move(held));
    }

private:
    result_block block_;
    std::size_t size_ = 0;
};

// Engine storage S read as dtype T.
template <typename S, typename T, T (*Read)(const S&)>
class scalar_builder final : public result_column_builder {
public:
    explicit scalar_builder(nd::dtype d) : dtype_(d) {}

    void append(duckdb::Vector& vector, duckdb::idx_t count) override
    {
        rows_.reserve(count);
        if (vector.GetVectorType() == duckdb::VectorType::FLAT_VECTOR) {
            append_flat(vector, count);
            return;
        }
        // A filter's rows come as a selection over the scan's vector: they
        // are gathered into room made at once, without a check per row.
        duckdb::UnifiedVectorFormat format;
        vector.ToUnifiedFormat(count, format);
        const auto* data = duckdb::UnifiedVectorFormat::GetData<S>(format);
        const auto first = rows_.size();
        rows_.values().resize(first + count, boost::container::default_init);
        T* out = rows_.values().data() + first;
        const auto& sel = *format.sel;
        if (format.validity.AllValid()) {
            for (duckdb::idx_t r = 0; r < count; ++r) {
                out[r] = Read(data[sel.get_index(r)]);
            }
            return;
        }
        for (duckdb::idx_t r = 0; r < count; ++r) {
            const auto at = sel.get_index(r);
            if (format.validity.RowIsValid(at)) {
                out[r] = Read(data[at]);
            } else {
                rows_.mark_null(first + r, T{});
            }
        }
    }

    void reserve(duckdb::idx_t rows) override { rows_.reserve(rows); }

    bool saw_null() const override { return rows_.has_null(); }

    std::size_t size() const override { return rows_.size(); }

    nd::array finish() override
    {
        if (!rows_.has_null()) {
            return nd::make_buffer_array(rows_.values().release(), nd::dtype_of_v<T>);
        }
        return finish_as_nullable();
    }

    nd::array finish_as_nullable() override { return rows_.masked(nd::dtype_of_v<T>, dtype_); }

private:
    // A flat vector whose values are laid out as the column's: its rows go
    // in with one copy, and only the NULL rows are looked at one by one.
    void append_flat(duckdb::Vector& vector, duckdb::idx_t count)
    {
        const auto* data = duckdb::FlatVector::GetData<S>(vector);
        auto& validity = duckdb::FlatVector::Validity(vector);
        if constexpr (same_layout) {
            rows_.append_copy(data, count);
        } else {
            for (duckdb::idx_t r = 0; r < count; ++r) {
                rows_.push(Read(data[r]));
            }
        }
        if (validity.AllValid()) {
            return;
        }
        const auto first = rows_.values().size() - count;
        for (duckdb::idx_t r = 0; r < count; ++r) {
            if (!validity.RowIsValid(r)) {
                rows_.mark_null(first + r, T{});
            }
        }
    }

    // Engine values that are the column's values byte for byte.
    static constexpr bool same_layout = sizeof(S) == sizeof(T) && std::is_trivially_copyable_v<S> &&
                                        std::is_trivially_copyable_v<T> && !std::is_same_v<T, bool>;

    nd::dtype dtype_;
    collected_rows<T, block_values<T>> rows_;
};

// Texts go into one byte block with one offset per row: no string or
// array per cell.
class text_builder final : public result_column_builder {
public:
    explicit text_builder(nd::dtype null_dtype) : null_dtype_(null_dtype) {}

    void append(duckdb::Vector& vector, duckdb::idx_t count) override
    {
        duckdb::UnifiedVectorFormat format;
        vector.ToUnifiedFormat(count, format);
        const auto* data = duckdb::UnifiedVectorFormat::GetData<duckdb::string_t>(format);
        std::size_t bytes = 0;
        for (duckdb::idx_t r = 0; r < count; ++r) {
            const auto at = format.sel->get_index(r);
            if (format.validity.RowIsValid(at)) {
                bytes += data[at].GetSize();
            }
        }
        rows_.reserve(count, bytes);
        for (duckdb::idx_t r = 0; r < count; ++r) {
            const auto at = format.sel->get_index(r);
            if (format.validity.RowIsValid(at)) {
                rows_.push(std::string_view(data[at].GetData(), data[at].GetSize()));
            } else {
                rows_.push_missing();
            }
        }
    }

    bool saw_null() const override { return rows_.has_missing(); }

    std::size_t size() const override { return rows_.size(); }

    nd::array finish() override { return rows_.finish(null_dtype_); }

private:
    nd::dtype null_dtype_;
    nd::text_block_builder rows_;
};

// The rows of a list vector whose items are numbers of engine storage T,
// each read as the one-dimensional array of T `convert_value` makes of a
// list without NULL items, copied from the items' flat vector into
// `rows[r]`; a row that is NULL or holds a NULL item is left out
// (`placed[r]` stays false), for the caller to convert as a value. Only
// flat vectors of lists, or selections over one, with flat items are read
// so.
template <typename T>
void plain_list_rows(duckdb::Vector& vector, duckdb::idx_t count, nd::array* rows, std::vector<char>& placed)
{
    // The rows the scan kept of a block come as a selection over its flat
    // vector.
    auto* lists = &vector;
    if (lists->GetVectorType() == duckdb::VectorType::DICTIONARY_VECTOR) {
        lists = &duckdb::DictionaryVector::Child(vector);
    }
    if (lists->GetVectorType() != duckdb::VectorType::FLAT_VECTOR) {
        return;
    }
    auto& items = duckdb::ListVector::GetEntry(*lists);
    if (items.GetVectorType() != duckdb::VectorType::FLAT_VECTOR) {
        return;
    }
    duckdb::UnifiedVectorFormat format;
    vector.ToUnifiedFormat(count, format);
    const auto* entries = duckdb::UnifiedVectorFormat::GetData<duckdb::list_entry_t>(format);
    const auto* values = duckdb::FlatVector::GetData<T>(items);
    const auto& item_validity = duckdb::FlatVector::Validity(items);
    for (duckdb::idx_t r = 0; r < count; ++r) {
        const auto at = format.sel->get_index(r);
        if (!format.validity.RowIsValid(at)) {
            continue;
        }
        const auto& entry = entries[at];
        bool item_null = false;
        if (!item_validity.AllValid()) {
            for (duckdb::idx_t k = entry.offset; k < entry.offset + entry.length && !item_null; ++k) {
                item_null = !item_validity.RowIsValid(k);
            }
        }
        if (item_null) {
            continue;
        }
        rows[r] =
            nd::impl::make_vector_array(std::vector<T>(values + entry.offset, values + entry.offset + entry.length));
        placed[r] = 1;
    }
}

// Blobs, lists, decimals, huge integers and UUIDs: one boxed value per cell,
// but for the rows of a list of plain numbers, copied from the engine's
// items without a value per item.
class value_builder final : public result_column_builder {
public:
    void append(duckdb::Vector& vector, duckdb::idx_t count) override
    {
        if (rows_.size() + count > rows_.capacity()) {
            rows_.reserve(std::max<std::size_t>(rows_.size() + count, 2 * rows_.capacity()));
        }
        const auto first = rows_.size();
        std::vector<char> placed(count, 0);
        rows_.resize(first + count);
        if (vector.GetType().id() == id::LIST) {
            switch (duckdb::ListType::GetChildType(vector.GetType()).id()) {
            case id::TINYINT: plain_list_rows<std::int8_t>(vector, count, rows_.data() + first, placed); break;
            case id::SMALLINT: plain_list_rows<std::int16_t>(vector, count, rows_.data() + first, placed); break;
            case id::INTEGER: plain_list_rows<std::int32_t>(vector, count, rows_.data() + first, placed); break;
            case id::BIGINT: plain_list_rows<std::int64_t>(vector, count, rows_.data() + first, placed); break;
            case id::UTINYINT: plain_list_rows<std::uint8_t>(vector, count, rows_.data() + first, placed); break;
            case id::USMALLINT: plain_list_rows<std::uint16_t>(vector, count, rows_.data() + first, placed); break;
            case id::UINTEGER: plain_list_rows<std::uint32_t>(vector, count, rows_.data() + first, placed); break;
            case id::UBIGINT: plain_list_rows<std::uint64_t>(vector, count, rows_.data() + first, placed); break;
            case id::FLOAT: plain_list_rows<float>(vector, count, rows_.data() + first, placed); break;
            case id::DOUBLE: plain_list_rows<double>(vector, count, rows_.data() + first, placed); break;
            default: break;
            }
        }
        for (duckdb::idx_t r = 0; r < count; ++r) {
            if (placed[r] != 0) {
                continue;
            }
            auto value = vector.GetValue(r);
            saw_null_ = saw_null_ || value.IsNull();
            rows_[first + r] = convert_value(value);
        }
    }

    bool saw_null() const override { return saw_null_; }

    std::size_t size() const override { return rows_.size(); }

    nd::array finish() override { return nd::impl::make_dynamic_array(std::move(rows_)); }

private:
    icm::vector<nd::array> rows_;
    bool saw_null_ = false;
};

template <typename T>
T same(const T& value)
{
    return value;
}
std::int32_t days(const duckdb::date_t& d)
{
    return d.days;
}
std::int64_t micros(const duckdb::dtime_t& t)
{
    return t.micros;
}
std::int64_t ticks(const duckdb::timestamp_t& t)
{
    return t.value;
}

template <typename T>
std::unique_ptr<result_column_builder> plain(nd::dtype d)
{
    return std::make_unique<scalar_builder<T, T, &same<T>>>(d);
}

} // namespace

std::unique_ptr<result_column_builder> make_vector_column_builder(const duckdb::LogicalType& type)
{
    const auto d = type.id() == id::LIST ? nd::dtype::unknown : engine_dtype(type);
    switch (type.id()) {
    case id::BOOLEAN: return plain<bool>(d);
    case id::TINYINT: return plain<std::int8_t>(d);
    case id::SMALLINT: return plain<std::int16_t>(d);
    case id::INTEGER: return plain<std::int32_t>(d);
    case id::BIGINT: return plain<std::int64_t>(d);
    case id::UTINYINT: return plain<std::uint8_t>(d);
    case id::USMALLINT: return plain<std::uint16_t>(d);
    case id::UINTEGER: return plain<std::uint32_t>(d);
    case id::UBIGINT: return plain<std::uint64_t>(d);
    case id::FLOAT: return plain<float>(d);
    case id::DOUBLE: return plain<double>(d);
    case id::DATE: return std::make_unique<scalar_builder<duckdb::date_t, std::int32_t, &days>>(d);
    case id::TIME: return std::make_unique<scalar_builder<duckdb::dtime_t, std::int64_t, &micros>>(d);
    case id::TIMESTAMP_SEC:
    case id::TIMESTAMP_MS:
    case id::TIMESTAMP:
    case id::TIMESTAMP_NS:
    case id::TIMESTAMP_TZ: return std::make_unique<scalar_builder<duckdb::timestamp_t, std::int64_t, &ticks>>(d);
    case id::CHAR:
    case id::VARCHAR: return std::make_unique<text_builder>(d);
    default: return nullptr;
    }
}

std::unique_ptr<result_column_builder> make_result_column_builder(const duckdb::LogicalType& type)
{
    if (auto direct = make_vector_column_builder(type)) {
        return direct;
    }
    return std::make_unique<value_builder>();
}

namespace {

// The texts of every piece joined into one block; nothing when a piece's
// rows cannot be read in place.
std::optional<nd::array> joined_texts(const icm::vector<nd::array>& pieces, nd::dtype missing_dtype)
{
    std::size_t rows = 0;
    for (const auto& piece : pieces) {
        rows += piece.size();
    }
    std::vector<std::string_view> texts(rows);
    const auto missing = std::make_unique<bool[]>(rows);
    std::size_t at = 0;
    std::size_t bytes = 0;
    for (const auto& piece : pieces) {
        const auto n = piece.size();
        if (!nd::text_rows(piece, 0, n, texts.data() + at, missing.get() + at)) {
            return std::nullopt;
        }
        for (std::size_t r = at; r < at + n; ++r) {
            bytes += texts[r].size();
        }
        at += n;
    }
    nd::text_block_builder joined;
    joined.reserve(rows, bytes);
    for (std::size_t r = 0; r < rows; ++r) {
        if (missing[r]) {
            joined.push_missing();
        } else {
            joined.push(texts[r]);
        }
    }
    return joined.finish(missing_dtype);
}

} // namespace

nd::array join_result_pieces(icm::vector<nd::array>& pieces, const duckdb::LogicalType& type)
{
    if (pieces.size() > 1 && (type.id() == id::VARCHAR || type.id() == id::CHAR)) {
        if (auto joined = joined_texts(pieces, engine_dtype(type))) {
            pieces.clear();
            return *std::move(joined);
        }
    }
    if (pieces.size() > 1) {
        if (auto joined = nd::join_masked(std::span<const nd::array>(pieces.data(), pieces.size()))) {
            pieces.clear();
            return *std::move(joined);
        }
    }
    return nd::stack(std::move(pieces));
}

std::string unique_column_name(const std::string& name, std::unordered_set<std::string>& taken)
{
    if (taken.insert(name).second) {
        return name;
    }
    for (std::size_t k = 1;; ++k) {
        auto candidate = name + "_" + std::to_string(k);
        if (taken.insert(candidate).second) {
            return candidate;
        }
    }
}

} // namespace query_engine
