#include <gtest/gtest.h>

#include <string>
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

} // namespace
