#pragma once

namespace morvenic_api_py {

// Installs the process-wide reader factory of linked samples, made with the
// platform token known at the first call; later calls change nothing.
void install_links_factory_once();

} // namespace morvenic_api_py
