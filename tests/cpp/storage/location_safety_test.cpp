/*
 * Pins which locations may be written, created or removed, and that removing a tree does not reach
 * through links inside it. The first tests split a URL, run the location check for each use and
 * compare the text of the exception; the next tries the ways to get a writer for the filesystem
 * root. The tree_removal tests lay out files and links in a temporary directory, remove through
 * the writer or remove_tree, and look at what is left on both sides of each link.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "storage/dispatch/dataset_url.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "storage/local/remove_tree.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;
namespace fs = std::filesystem;
using storage::location_use;

// The refusal text, or "" when the location is accepted.
std::string refusal(const std::string& url, location_use use)
{
    try {
        storage::check_location_safe(storage::split_versioned_url(url), use);
        return {};
    } catch (const storage::exception& e) {
        return e.what();
    }
}

TEST(location_safety, each_use_refuses_what_would_reach_outside_the_location)
{
    temp_dir dir;
    const auto scratch = dir.path().string();
    // The path does not look like the root, so the row that uses it is refused only if the link is
    // resolved.
    fs::create_directory_symlink("/", dir.path() / "root-link");
    const std::string root_refusal = "the location is empty or the filesystem root";
    const std::string suffix_refusal = "takes no branch or version after '@'";
    const std::string parent_refusal = "the location must not contain '..'";
    // Each text is a part of the refusal expected for that use; an empty one means the location is
    // accepted.
    struct row {
        std::string url;
        std::string write;
        std::string create;
        std::string remove;
    };
    const row table[] = {
        {"", root_refusal, root_refusal, root_refusal},
        {"/", root_refusal, root_refusal, root_refusal},
        {"//", root_refusal, root_refusal, root_refusal},
        {"@main", root_refusal, root_refusal, root_refusal},
        {"file://", root_refusal, root_refusal, root_refusal},
        {"file:///@v1", root_refusal, root_refusal, root_refusal},
        {"/tmp/..", root_refusal, root_refusal, root_refusal},
        {"/tmp/x/../../", root_refusal, root_refusal, root_refusal},
        {scratch + "/root-link", root_refusal, root_refusal, root_refusal},
        {scratch + "/ds", "", "", ""},
        {scratch + "/ds/..", "", "", parent_refusal},
        {scratch + "/ds@main", "", suffix_refusal, suffix_refusal},
        {"file://" + scratch + "/ds@v2", "", suffix_refusal, suffix_refusal},
        {"mem://ds@main", "", suffix_refusal, suffix_refusal},
        {"mem://a/../b", "", "", parent_refusal},
        {"mem://ds", "", "", ""},
        {"s3://bucket/ds", "", "", ""},
        {"s3://bucket/ds/../other", "", "", parent_refusal},
        {"tw://org/ds@v1", "", "", ""},
        // Dots inside a name are not a parent component.
        {scratch + "/a..b/..c", "", "", ""},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.url);
        const auto check = [&](location_use use, const std::string& expected) {
            const auto text = refusal(t.url, use);
            // find("") gives 0 for any text, so without this branch a refusal would pass where
            // acceptance is expected.
            if (expected.empty()) {
                EXPECT_EQ(text, "");
            } else {
                EXPECT_NE(text.find(expected), std::string::npos) << text;
            }
        };
        check(location_use::write, t.write);
        check(location_use::create, t.create);
        check(location_use::remove, t.remove);
    }
}

TEST(location_safety, the_refusal_names_the_action_and_the_location)
{
    // An empty location is shown as '/', and a suffix is split from the location and quoted on its
    // own.
    EXPECT_EQ(refusal("", location_use::remove), "Cannot delete '/': the location is empty or the filesystem root");
    EXPECT_EQ(refusal("mem://ds@b1", location_use::create),
              "Cannot create a dataset at 'mem://ds/': a local or memory location takes no branch or version after "
              "'@' (got '@b1')");
}

TEST(location_safety, no_writer_is_made_for_the_filesystem_root)
{
    for (const std::string location : {"/", "", "file:///", "/tmp/../"}) {
        SCOPED_TRACE(location);
        EXPECT_THROW(storage::create_writer(location, {}), storage::exception);
        EXPECT_NE(
            failure_text<base::exception>(storage::open_dataset_writer({location, {}}, {})).find("filesystem root"),
            std::string::npos);
    }
    // Built directly, the writer does not pass through create_writer, so remove_prefix has to
    // refuse by itself. It throws from the call, before there is a promise to await.
    auto at_root = std::make_shared<storage::filesystem_writer>("/");
    EXPECT_THROW(at_root->remove_prefix(""), storage::exception);
}

// Gives each test a location to remove from and a sibling directory whose files have to survive.
// Neither exists until write_file creates it as a parent of some file.
class tree_removal : public ::testing::Test {
protected:
    void write_file(const fs::path& path, const std::string& content)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << content;
    }

    // Declared first because the two paths below are initialised from it.
    temp_dir dir;
    fs::path location = dir.path() / "ds";
    fs::path outside = dir.path() / "outside";
};

TEST_F(tree_removal, links_inside_the_location_are_removed_as_links)
{
    write_file(outside / "keep", "k");
    write_file(outside / "deeper" / "keep", "k");
    write_file(location / "_morvenic_log" / "c1", "c");
    fs::create_directory_symlink(outside, location / "dir-link");
    fs::create_directory_symlink(outside, location / "_morvenic_log" / "nested-link");
    fs::create_symlink(outside / "keep", location / "file-link");
    fs::create_symlink(dir.path() / "missing", location / "dangling");

    auto writer = std::make_shared<storage::filesystem_writer>(location.string());
    EXPECT_TRUE(await(writer->remove_prefix("")));
    // symlink_status does not follow links, so even a dangling link left under this name would be
    // found.
    EXPECT_FALSE(fs::exists(fs::symlink_status(location)));
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_TRUE(fs::exists(outside / "deeper" / "keep"));
}

// Removing the link's key leaves its target and its neighbour alone. The parent then goes as an
// ordinary directory, and a prefix that does not exist also answers true.
TEST_F(tree_removal, a_key_that_is_a_link_is_removed_as_a_link)
{
    write_file(outside / "keep", "k");
    write_file(location / "data" / "f", "f");
    fs::create_directory_symlink(outside, location / "data" / "link");
    auto writer = std::make_shared<storage::filesystem_writer>(location.string());
    EXPECT_TRUE(await(writer->remove_prefix("data/link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(location / "data" / "link")));
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_TRUE(fs::exists(location / "data" / "f"));
    EXPECT_TRUE(await(writer->remove_prefix("data")));
    EXPECT_FALSE(fs::exists(location / "data"));
    EXPECT_TRUE(await(writer->remove_prefix("never-there")));
}

// Unlike a link below the location, a link that names the location is followed: the directory
// behind it loses its contents but stays itself, and is_empty would throw were it gone.
TEST_F(tree_removal, a_location_reached_through_a_link_is_emptied_and_the_link_stays)
{
    write_file(location / "f", "f");
    const auto link = dir.path() / "named";
    fs::create_directory_symlink(location, link);
    auto writer = std::make_shared<storage::filesystem_writer>(link.string());
    EXPECT_TRUE(await(writer->remove_prefix("")));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_empty(location));
}

TEST_F(tree_removal, the_top_is_taken_as_named_or_as_a_link)
{
    write_file(outside / "keep", "k");
    const auto link = dir.path() / "link";
    fs::create_directory_symlink(outside, link);
    // With remove_as_link the call unlinks the top itself instead of emptying the directory behind
    // it.
    EXPECT_TRUE(storage::impl::remove_tree(link.string(), storage::impl::top_link::remove_as_link));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists(outside / "keep"));
}

} // namespace
