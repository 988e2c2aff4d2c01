/*
 * Installs two process-wide token users, each behind its own once-flag, so either can be installed
 * without the other.
 */
#include "morvenic_api_py/module/links_factory_install.hpp"

#include <mutex>

#include "backend/token.hpp"
#include "storage/linked/link_storage_provider.hpp"
#include "vek/token_function.hpp"

namespace morvenic_api_py {

void install_links_factory_once()
{
    static std::once_flag installed;
    // If the lambda throws, the flag stays unset and the next call tries again.
    std::call_once(installed,
                   [] { client::set_links_factory(client::generate_links_factory(backend::current_token())); });
}

void install_former_token_function_once()
{
    static std::once_flag installed;
    std::call_once(installed, [] { vek::set_token_function([token = backend::current_token()] { return token; }); });
}

} // namespace morvenic_api_py
