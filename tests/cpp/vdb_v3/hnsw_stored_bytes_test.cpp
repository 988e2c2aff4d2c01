// Stored graph bytes come from files: every truncation is refused, and no
// mutation makes a load or a search read outside the buffer (run under ASan).

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "base/bounded_read.hpp"
#include "distance/exceptions.hpp"
#include "hnsw_test_support.hpp"
#include "vdb_v3/data_source.hpp"
#include "vdb_v3/hnsw.hpp"
#include "vdb_v3/space.hpp"

namespace {

using namespace hnsw_test;
using vdb_v3::impl::hnsw;

constexpr int dimension = 8;

// One small valid graph serialised once, used as the starting point for each damaged copy. Row 5
// is removed so that the bytes also carry a deletion mark. The graph itself ends with the
// constructor; data, source and space stay, because every load needs them again.
struct stored {
    stored()
        : data(random_rows(60, dimension, 11))
        , source(data.data(), 60, dimension)
        , space(vdb_v3::create_space(1, dimension))
    {
        vdb_v3::impl::mutable_hnsw graph(*space, source, "", 60, 4, 20, quiet(1));
        graph.removePoints({5});
        bytes = bytes_of(graph);
    }
    std::vector<float> data;
    vdb_v3::span_data_source source;
    std::unique_ptr<vdb_v3::space<float>> space;
    std::string bytes;

    // Loads `text` both ways; a graph that loads is searched, and the
    // mutable one also re-links two elements.
    void load(const std::string& text) const
    {
        // This string lives until load returns, so both graphs have live bytes behind them during
        // their searches. An exception from any step below leaves load and counts as a refusal.
        const auto owned = std::make_shared<const std::string>(text);
        const hnsw<float> graph(base::read_buffer::of_string(owned), *space, source, 60);
        graph.filteredSearch(data.data(), 5, nullptr);
        const auto copy = vdb_v3::impl::mutable_hnsw::from_buffer(
            {reinterpret_cast<const std::uint8_t*>(owned->data()), owned->size()}, *space, source, quiet(1));
        copy->filteredSearch(data.data(), 5, nullptr);
        copy->addPoints({0, 30});
    }
};

TEST(hnsw_stored_bytes, every_truncation_is_refused)
{
    const stored s;
    // Shows that the intact bytes load, search and re-link. Without it, a load that failed for an
    // unrelated reason would make every truncation seem correctly refused.
    ASSERT_NO_THROW(s.load(s.bytes));
    for (std::size_t length = 0; length < s.bytes.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_THROW(s.load(s.bytes.substr(0, length)), base::exception);
    }
}

TEST(hnsw_stored_bytes, inconsistent_headers_and_links_are_refused)
{
    const stored s;
    // Each case starts from a fresh copy of the good bytes, so exactly one field is wrong.
    const auto with = [&](std::size_t at, const void* value, std::size_t width) {
        std::string text = s.bytes;
        std::memcpy(text.data() + at, value, width);
        return text;
    };
    const std::uint64_t huge = 1ull << 40, zero = 0, one = 1, seven = 7;
    const std::int32_t minus_one = -1, far = 1000;
    // The graph has ids 0 to 59, so 60 is the first one outside. Likewise 9 is one more than the 8
    // links that level 0 allows when M is 4.
    const std::uint32_t bad_id = 60;
    const std::uint16_t too_many = 9;
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"first field not 0", with(0, &one, 8)},
        {"capacity below the element count", with(8, &one, 8)},
        {"element count beyond the buffer", with(16, &huge, 8)},
        {"record size", with(24, &seven, 8)},
        {"label position", with(32, &seven, 8)},
        {"top level", with(40, &far, 4)},
        {"entry point", with(44, &far, 4)},
        {"no entry point", with(44, &minus_one, 4)},
        {"no links per level", with(48, &zero, 8)},
        {"level-0 links", with(56, &huge, 8)},
        {"neighbour id outside the graph", with(88 + 4, &bad_id, 4)},
        {"link count above the cap", with(88, &too_many, 2)},
    };
    const std::uint64_t big_M = 100;
    const double bad_factor = -1.0;
    const struct {
        const char* name;
        std::string text;
    } mutable_cases[] = {
        {"M above the list size", with(64, &big_M, 8)},
        {"no M", with(64, &zero, 8)},
        {"negative level factor", with(72, &bad_factor, 8)},
    };
    // These fields drive further inserts, and their refusal must be an hnsw_error; the cases after
    // this accept whatever derives from base::exception.
    for (const auto& c : mutable_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(s.load(c.text), vdb_v3::hnsw_error);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(s.load(c.text), base::exception);
    }
}

TEST(hnsw_stored_bytes, mutations_never_read_outside_the_buffer)
{
    const stored s;
    std::size_t refused = 0;
    // A stride of 3 shares no factor with 4 or 8, so the damage moves through every byte position
    // of such fields instead of hitting the same one each time.
    for (std::size_t at = 0; at < s.bytes.size(); at += 3) {
        // Flips the lowest bit, the highest bit or all bits: a byte 0x04 becomes 0x05, 0x84 or
        // 0xfb.
        for (const std::uint8_t flip : {0x01, 0x80, 0xff}) {
            std::string text = s.bytes;
            text[at] = static_cast<char>(text[at] ^ flip);
            try {
                s.load(text);
            } catch (const base::exception&) {
                // A mutated graph may also load and search normally, so refusals are only counted.
                // An exception of another type escapes and fails the test.
                ++refused;
            }
        }
    }
    EXPECT_GT(refused, 0u);
}

} // namespace
