#include "morvenic_api_py/module/reporting.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "backend/backend.hpp"
#include "backend/storage_platform.hpp"
#include "morvlog/impl/telemetry_span.hpp"
#include "telemetry/error_reporting.hpp"
#include "telemetry/span.hpp"
#include "telemetry/telemetry.hpp"

namespace morvenic_api_py {

void initialize_error_reporting_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        auto& reporter = telemetry::error_reporting::instance();
        reporter.init_once(telemetry::error_reporting::settings_from_environment());
        std::atexit([] { telemetry::error_reporting::instance().close(); });
    });
}

void install_default_platform_endpoint()
{
    auto& holder = backend::endpoint_holder();
    if (holder.endpoint().empty()) {
        holder.set_endpoint(backend::default_platform_endpoint());
    } else if (!holder.current_client()) {
        // After a fork the endpoint stays and only the client is made anew.
        holder.set_endpoint(holder.endpoint());
    }
    // Platform datasets ("tw://", "vek://") resolve through this client.
    backend::install_storage_platform();
}

void release_platform_client()
{
    backend::endpoint_holder().release_client();
}

void start_telemetry(const telemetry_options& options)
{
    // The commit log's spans ("morvlog.commit", "morvlog.download_and_parse")
    // are telemetry spans: null, and so nothing, while telemetry is off.
    static std::once_flag once;
    std::call_once(once, [] {
        morvlog::impl::telemetry_span::install(
            [](const std::string& name, const morvlog::impl::telemetry_span::attributes& attrs) {
                const std::map<std::string, std::string> attributes(attrs.begin(), attrs.end());
                std::shared_ptr<base::logging_span_holder> span = telemetry::start_span(name, attributes);
                // The holder is kept by `span`, which the commit log's span
                // owns for as long as it may call this.
                auto* holder = span.get();
                return morvlog::impl::telemetry_span::started{std::move(span),
                                                              [holder] { telemetry::leave_scope(holder); }};
            },
            // While telemetry is off every span it starts is null: the commit
            // log need not build one's name and attributes.
            &telemetry::is_running);
    });
    telemetry::init(telemetry::options{options.service_name, options.binding_name});
}

void shutdown_telemetry()
{
    telemetry::shutdown();
}

} // namespace morvenic_api_py
