#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Where a PEM bundle of trusted certificate authorities is looked for, in order.
inline constexpr std::array<std::string_view, 7> certificate_bundle_candidates = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
    "/opt/homebrew/etc/ca-certificates/cert.pem",
};

// The bundle TLS clients load: `SSL_CERT_FILE` when it names an existing file
// that is not a directory, else the first such candidate, else "". Looks at
// the file system on every call; never fails.
std::string certificate_bundle_path();

// Other names under which the TLS clients ask for the same path.
inline std::string find_ca_bundle()
{
    return certificate_bundle_path();
}
inline std::string ca_bundle_path()
{
    return certificate_bundle_path();
}

namespace impl {
// `ssl_cert_file` is the environment value, or null when it is not set.
std::string choose_certificate_bundle(const char* ssl_cert_file, std::span<const std::string_view> candidates);
} // namespace impl

} // namespace base
