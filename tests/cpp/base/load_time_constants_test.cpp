/*
 * Pins two constant lists, the component logger names and the certificate bundle paths, to their
 * exact entries and order, so an added, dropped or moved entry fails here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/certificate_bundle.hpp"
#include "base/logger_names.hpp"

namespace {

// The Python logging bridge and the log configuration name these loggers, in
// this order of registration; a renamed or reordered entry breaks them.
TEST(load_time_constants, component_logger_names_in_registration_order)
{
    const std::vector<std::string> expected = {
        "morvenic.async",          "morvenic.client",        "morvenic",
        "morvenic.index",          "morvenic.storage.azure", "morvenic.storage",
        "morvenic.storage.google", "morvenic.storage.local", "morvenic.storage.memory",
        "morvenic.storage.s3",     "morvenic.sqx",           "morvenic.visualizer",
    };
    EXPECT_EQ(std::vector<std::string>(base::logger_names::all.begin(), base::logger_names::all.end()), expected);
    // The lookup has to agree with the position in the list: "morvenic.async" gives 0 and
    // "morvenic.visualizer" gives 11.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(base::logger_names::index_of(expected[i]), static_cast<int>(i));
    }
    // A name that merely shares the prefix is unknown and gives -1, not the index of "morvenic".
    EXPECT_EQ(base::logger_names::index_of("morvenic.other"), -1);
}

TEST(load_time_constants, certificate_bundle_candidates_in_search_order)
{
    // The paths are compared as text only, so none of them has to exist where the test runs.
    const std::vector<std::string> expected = {
        "/etc/ssl/certs/ca-certificates.crt",
        "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem",
        "/etc/pki/tls/cacert.pem",
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
        "/etc/ssl/cert.pem",
        "/opt/homebrew/etc/ca-certificates/cert.pem",
    };
    EXPECT_EQ(std::vector<std::string>(base::certificate_bundle_candidates.begin(),
                                       base::certificate_bundle_candidates.end()),
              expected);
}

} // namespace
