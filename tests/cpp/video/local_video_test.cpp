#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/exception.hpp"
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
