#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/exception.hpp"
#include "base/map_file.hpp"
#include "support/temp_dir.hpp"
#include "support/video/sample_video.hpp"
#include "video/exception.hpp"
#include "video/frame_decoder.hpp"
#include "video/local_video.hpp"

namespace {

TEST(local_video, names_local_files_only)
{
    struct path_case {
        std::string location;
        std::string path;
    };
    for (const auto& c : std::vector<path_case>{{"/data/a.mp4", "/data/a.mp4"},
                                                {"relative/b.mp4", "relative/b.mp4"},
                                                {"file:///data/c.mp4", "/data/c.mp4"}}) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(video::local_path_of(c.location), c.path);
    }
    for (const std::string location : {"", "s3://bucket/v.mp4", "https://host/v.mp4", "mem://x/v.mp4"}) {
        SCOPED_TRACE(location);
        EXPECT_THROW((void)video::local_path_of(location), video::unsupported_location);
    }
}

TEST(local_video, decodes_a_file_through_its_mapping)
{
    test_support::temp_dir dir;
    const auto bytes = test_video::make_sample_video({.frames = 5});
    const std::string path =
        dir.write("v.mp4", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())).string();
    const auto mapped = video::map_local_video("file://" + path);
    video::frame_decoder decoder({mapped.data(), mapped.size()});
    EXPECT_EQ(decoder.info().num_frames, 5u);
    EXPECT_THROW((void)video::map_local_video(dir.root() + "missing.mp4"), base::mmap_failed);
}

// A video cut under its mapping while it is decoded: the decoder reads
// zeros for the lost pages (it fails or decodes them, the process lives),
// the mapping then reports the change, and the video mapped again once it
// is written back decodes the frames encoded.
TEST(local_video, a_video_cut_under_its_mapping_reports_the_change_and_decodes_once_written_back)
{
    test_support::temp_dir dir;
    // Key frames only, for a file of several pages.
    const auto bytes = test_video::make_sample_video({.frames = 100, .width = 160, .height = 120, .gop = 1});
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ASSERT_GT(bytes.size(), 2 * 4096u);
    for (const std::size_t cut : {std::size_t{0}, std::size_t{100}, std::size_t{4096}, bytes.size() - 10}) {
        SCOPED_TRACE("cut to " + std::to_string(cut));
        const std::string path = dir.write("v.mp4", text).string();
        const auto mapped = video::map_local_video(path);
        video::frame_decoder decoder({mapped.data(), mapped.size()});
        const auto info = decoder.info();
        ASSERT_EQ(info.num_frames, 100u);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
        const std::vector<std::int64_t> frames{99, 0, 50};
        std::vector<std::uint8_t> out(frames.size() * info.frame_bytes());
        try {
            decoder.decode(frames, out);
        } catch (const video::exception&) {
        }
        EXPECT_THROW(base::require_unchanged(mapped), base::mapped_file_changed);

        dir.write("v.mp4", text);
        const auto again = video::map_local_video(path);
        video::frame_decoder fresh({again.data(), again.size()});
        fresh.decode(frames, out);
        EXPECT_NO_THROW(base::require_unchanged(again));
        const int width = static_cast<int>(info.width);
        for (std::size_t k = 0; k < frames.size(); ++k) {
            const auto* frame = out.data() + k * info.frame_bytes();
            const int f = static_cast<int>(frames[k]);
            EXPECT_TRUE(test_video::pixel_near(frame, width, 60, 40, test_video::left_colour(f))) << f;
            EXPECT_TRUE(test_video::pixel_near(frame, width, 60, 120, test_video::right_colour(f))) << f;
        }
    }
}

// Runs in `dir` as the working directory: relative names inside a video
// would be looked up there.
class working_directory {
public:
    explicit working_directory(const std::filesystem::path& dir) : previous_(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~working_directory() { std::filesystem::current_path(previous_); }
    working_directory(const working_directory&) = delete;
    working_directory& operator=(const working_directory&) = delete;

private:
    std::filesystem::path previous_;
};

// A stored "video" that is a playlist or a concatenation script names other
// files; decoding must not open them, or a dataset could make the process
// read any file or URL it names.
TEST(local_video, files_named_inside_a_video_are_never_opened)
{
    test_support::temp_dir dir;
    const auto bytes = test_video::make_sample_video({.frames = 5});
    const std::string target =
        dir.write("real.mp4", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())).string();
    const working_directory here(dir.path());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ffconcat script, relative name", "ffconcat version 1.0\nfile real.mp4\n"},
        {"ffconcat script, absolute name", "ffconcat version 1.0\nfile '" + target + "'\n"},
        {"HLS playlist, relative name", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nreal.mp4\n#EXT-X-ENDLIST\n"},
        {"HLS playlist, file URL",
         "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile://" + target + "\n#EXT-X-ENDLIST\n"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const std::vector<std::uint8_t> content(text.begin(), text.end());
        EXPECT_THROW(video::frame_decoder{content}, video::invalid_video);
    }
}

} // namespace
