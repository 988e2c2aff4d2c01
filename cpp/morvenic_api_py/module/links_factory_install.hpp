#pragma once

namespace morvenic_api_py {

// Installs the process-wide reader factory of linked samples, made with the
// platform token known at the first call; later calls change nothing.
void install_links_factory_once();

// Installs the token function of the former-format reader: it returns the
// platform token known at the first call. Later calls (another module
// object, a fork) change nothing.
void install_former_token_function_once();

} // namespace morvenic_api_py
