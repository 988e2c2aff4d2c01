// Google's default credentials end with the metadata server of a compute
// instance. No test may reach it, or wait on a name lookup for it on a
// machine without one: every test process starts with the server's host set
// to a loopback port nothing listens on, which refuses at once. Tests of
// that source set their own stand-in for as long as they need it.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool metadata_host_on_loopback = [] {
    ::setenv("GCE_METADATA_HOST", "127.0.0.1:1", 1);
    return true;
}();

} // namespace
