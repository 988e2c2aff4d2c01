/*
 * Builds a links factory from the current token and registers it once.
 */
#include "morvenic_api_py/links_factory_install.hpp"

#include <mutex>

#include "backend/token.hpp"
#include "storage/link_storage_provider.hpp"

namespace morvenic_api_py {

void install_links_factory_once()
{
    static std::once_flag installed;
    // An exception here leaves the flag unset, so a later call retries; concurrent callers wait.
    std::call_once(installed, [] { client::set_links_factory(client::generate_links_factory(backend::current_token())); });
}

} // namespace morvenic_api_py
