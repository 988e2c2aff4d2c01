// The cache layers over a local read asked to map, with the file cut after
// it was mapped and before the layer keeps its bytes: the read fails naming
// the file and nothing is kept, so that a later reader, who does not look at
// a mapping, reads the file's bytes and never the zeros the cut left.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/map_file.hpp"
#include "redis_server.hpp"
#include "storage/cache/cached_reader.hpp"
#include "storage/cache/filesystem_cache.hpp"
#include "storage/cache/filesystem_cached_reader.hpp"
#include "storage/cache/redis_cache.hpp"
#include "storage/cache/redis_cached_reader.hpp"
#include "storage/dispatch/impl/chain.hpp"
#include "storage/local/filesystem_reader.hpp"
#include "support/counting_reader.hpp"
#include "support/cut_and_restore.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;
using test_support::counting_reader;

constexpr std::size_t page = 4096;

// Passes every read on, and cuts the file at `cut` once a read has been
// answered and before its answer goes on, when `cut` is set.
class cutting_reader final : public storage::forwarding_reader {
public:
    cutting_reader(std::shared_ptr<storage::reader> inner, std::string file)
        : storage::forwarding_reader(std::move(inner))
        , file_(std::move(file))
    {
    }

    std::optional<std::size_t> cut;

    async::promise<base::read_buffer> get(const std::string& p, storage::byte_range r,
                                          storage::fetch_options o) override
    {
        return storage::impl::chain<base::read_buffer>(forwarding_reader::get(p, r, o),
                                                       [file = file_, cut = cut](base::read_buffer bytes) {
                                                           if (cut && ::truncate(file.c_str(), *cut) != 0) {
                                                               throw std::runtime_error("cannot cut " + file);
                                                           }
                                                           return bytes;
                                                       });
    }

private:
    std::string file_;
};

constexpr std::size_t file_size = 3 * page + 5;

struct layer_case {
    const char* name;
    // Sets the layer up; false when it cannot be.
    std::function<bool()> enable;
    std::function<void()> disable;
    std::function<std::shared_ptr<storage::reader>(std::shared_ptr<storage::reader>)> wrap;
    // Reads the bytes of `path` from `from` on through the layer.
    std::size_t from;
    // Of the paths read: the redis layer keeps only commit files.
    const char* suffix;
    std::function<std::string(storage::reader&, const std::string& path, storage::fetch_options)> read;
};

std::string whole_by_get(storage::reader& r, const std::string& path, storage::fetch_options o)
{
    return text_of(await(r.get(path, storage::whole_object, o)));
}

TEST(mapped_cache_layers, a_cut_met_by_a_layer_fails_the_read_and_leaves_nothing_kept)
{
    const temp_dir dir;
    std::unique_ptr<redis_server> redis;
    const std::vector<layer_case> cases{
        {"memory",
         [] {
             storage::create_global_cache(1 << 22);
             return true;
         },
         [] { storage::create_global_cache(0); },
         [](auto inner) { return std::make_shared<storage::cached_reader>(std::move(inner)); }, 0, ".bin",
         whole_by_get},
        {"filesystem, a range read",
         [&] {
             storage::fs_cache_instance().configure(dir.path() / "cache", 1 << 22);
             return true;
         },
         [] { storage::fs_cache_instance().reset(); },
         [](auto inner) { return std::make_shared<storage::filesystem_cached_reader>(std::move(inner)); }, 5, ".bin",
         [](storage::reader& r, const std::string& path, storage::fetch_options o) {
             return text_of(await(r.get(path, {5, static_cast<std::int64_t>(file_size)}, o)));
         }},
        {"filesystem, a read into memory",
         [&] {
             storage::fs_cache_instance().configure(dir.path() / "cache2", 1 << 22);
             return true;
         },
         [] { storage::fs_cache_instance().reset(); },
         [](auto inner) { return std::make_shared<storage::filesystem_cached_reader>(std::move(inner)); }, 5, ".bin",
         [](storage::reader& r, const std::string& path, storage::fetch_options o) {
             std::string into(file_size - 5, '\0');
             await(r.download_into(path, {reinterpret_cast<std::uint8_t*>(into.data()), into.size()}, {5, 0}, o));
             return into;
         }},
        {"redis",
         [&] {
             redis = std::make_unique<redis_server>();
             if (!redis->ready()) {
                 return false;
             }
             storage::redis_cache_configure(storage::redis_cache_instance(), redis->url());
             return true;
         },
         [&] {
             storage::redis_cache_reset(storage::redis_cache_instance());
             redis.reset();
         },
         [](auto inner) { return std::make_shared<storage::redis_cached_reader>(std::move(inner)); }, 0, ".jsonl",
         whole_by_get},
    };
    const storage::fetch_options mapped{0, storage::fetch_options::map_policy};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.enable()) << "the layer could not be set up";
        const std::string cut_key = std::string("data/cut-") + std::to_string(&c - cases.data()) + c.suffix;
        const std::string kept_key = std::string("data/kept-") + std::to_string(&c - cases.data()) + c.suffix;
        const std::string written = test_support::pattern(file_size, 4);
        const auto cut_file = dir.write(cut_key, written).string();
        auto counting = std::make_shared<counting_reader>(std::make_shared<storage::filesystem_reader>(dir.root()),
                                                          "s3://bucket/ds/");
        auto cutting = std::make_shared<cutting_reader>(counting, cut_file);
        const auto layer = c.wrap(cutting);

        // The cut lands after the mapping was made: the layer's copy meets it.
        cutting->cut = page;
        try {
            (void)c.read(*layer, cut_key, mapped);
            ADD_FAILURE() << "a read through a cut mapping answered";
        } catch (const base::mapped_file_changed& e) {
            EXPECT_EQ(std::string(e.what()), "The file '" + cut_file + "' changed while it was mapped.");
        }
        cutting->cut.reset();
        (void)dir.write(cut_key, written);
        const int reads = counting->fetches();
        EXPECT_EQ(c.read(*layer, cut_key, {}), written.substr(c.from));
        EXPECT_EQ(counting->fetches(), reads + 1) << "the failed read left its bytes kept";

        // An unchanged mapping is kept as the file's bytes: they outlive the
        // file being cut afterwards.
        const std::string other = test_support::pattern(file_size, 5);
        const auto kept_file = dir.write(kept_key, other).string();
        EXPECT_EQ(c.read(*layer, kept_key, mapped), other.substr(c.from));
        ASSERT_EQ(::truncate(kept_file.c_str(), 0), 0);
        EXPECT_EQ(c.read(*layer, kept_key, {}), other.substr(c.from));
        c.disable();
    }
}

// Reads asked to map through the memory layer on several threads, the
// cache emptied between them, while another thread cuts the file and writes
// it back: every read gives bytes the file held (all of them, or the part
// before a cut it was mapped at) or fails naming the file, and never the
// zeros of a cut, unless a restore ran while it read (a page holding a cut
// reads zeros without a fault, and the restore may land within one tick of
// the file's clock).
TEST(mapped_cache_layers, stress_reads_through_a_layer_beside_cuts_and_restores_never_keep_zeros)
{
    const temp_dir dir;
    storage::create_global_cache(1 << 24);
    const std::string written = test_support::pattern(8 * page + 5, 6);
    const auto path = dir.write("data/stress.bin", written).string();
    const auto layer =
        std::make_shared<storage::cached_reader>(std::make_shared<storage::filesystem_reader>(dir.root()));
    std::atomic<int> whole{0}, shorter{0}, refused{0}, wrong{0};
    {
        test_support::cut_and_restore cutter(
            path, written,
            {std::chrono::microseconds(200), std::chrono::microseconds(300), std::chrono::microseconds(500)});
        std::vector<std::thread> readers;
        for (int t = 0; t < 3; ++t) {
            readers.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    const auto ended_before = cutter.restores_ended();
                    auto read =
                        layer->get("data/stress.bin", storage::whole_object, {0, storage::fetch_options::map_policy});
                    try {
                        const auto bytes = test_support::await(std::move(read));
                        const auto seen = bytes.as_string_view();
                        if (seen != std::string_view(written).substr(0, seen.size())) {
                            if (!cutter.restored_since(ended_before)) {
                                ++wrong;
                            }
                        } else {
                            ++(seen.size() == written.size() ? whole : shorter);
                        }
                    } catch (const base::mapped_file_changed&) {
                        ++refused;
                    }
                    storage::clear_global_caches();
                }
            });
        }
        for (auto& r : readers) {
            r.join();
        }
        cutter.stop();
        EXPECT_EQ(cutter.failures(), 0);
    }
    storage::create_global_cache(0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(whole.load(), 0) << shorter.load() << " shorter, " << refused.load() << " refused";
}

} // namespace
