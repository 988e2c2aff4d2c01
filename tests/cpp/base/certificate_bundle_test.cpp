/*
 * Checks how a certificate bundle path is picked: a file named by the environment comes first,
 * then the first usable entry of a candidate list. Most checks pass both inputs straight to
 * choose_certificate_bundle, with files in a temporary directory, so they do not depend on the
 * machine. The last test goes through the public lookups and the process's real environment.
 */
#include "base/certificate_bundle.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

TEST(certificate_bundle_test, environment_file_wins_when_it_is_a_file)
{
    test_support::temp_dir dir;
    const auto env_file = dir.write("env.pem", "pem").string();
    const auto candidate = dir.write("candidate.pem", "pem").string();
    const std::vector<std::string_view> candidates{candidate};

    EXPECT_EQ(base::impl::choose_certificate_bundle(env_file.c_str(), candidates), env_file);
    // A directory or a missing path in the environment falls back to the list.
    EXPECT_EQ(base::impl::choose_certificate_bundle(dir.path().c_str(), candidates), candidate);
    const auto missing = (dir.path() / "missing.pem").string();
    EXPECT_EQ(base::impl::choose_certificate_bundle(missing.c_str(), candidates), candidate);
    EXPECT_EQ(base::impl::choose_certificate_bundle(nullptr, candidates), candidate);
}

TEST(certificate_bundle_test, first_existing_non_directory_candidate)
{
    test_support::temp_dir dir;
    const auto missing = (dir.path() / "missing.pem").string();
    const auto directory = dir.path().string();
    const auto second = dir.write("b.pem", "pem").string();
    const auto third = dir.write("c.pem", "pem").string();

    // The missing path and the directory are passed over, and b.pem wins over c.pem by its place
    // in the list.
    EXPECT_EQ(base::impl::choose_certificate_bundle(nullptr,
                                                    std::vector<std::string_view>{missing, directory, second, third}),
              second);
    // With no usable candidate the result is an empty string, not an error.
    EXPECT_EQ(base::impl::choose_certificate_bundle(nullptr, std::vector<std::string_view>{missing, directory}), "");
}

TEST(certificate_bundle_test, public_lookup_reads_ssl_cert_file)
{
    test_support::temp_dir dir;
    const auto env_file = dir.write("bundle.pem", "pem").string();
    ::setenv("SSL_CERT_FILE", env_file.c_str(), 1);
    EXPECT_EQ(base::certificate_bundle_path(), env_file);
    EXPECT_EQ(base::find_ca_bundle(), env_file);
    ::setenv("SSL_CERT_FILE", dir.path().c_str(), 1);
    // A directory in the variable counts as no setting. The expected path depends on the machine,
    // so it is computed from the built-in candidates; the changed answer also shows that the first
    // lookup was not cached.
    EXPECT_EQ(base::certificate_bundle_path(),
              base::impl::choose_certificate_bundle(nullptr, base::certificate_bundle_candidates));
    ::unsetenv("SSL_CERT_FILE");
}

} // namespace
