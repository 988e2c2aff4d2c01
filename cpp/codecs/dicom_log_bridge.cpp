/*
 * Takes over the output of DCMTK's root logger: its appenders are replaced by one that turns each
 * record it receives into a line for base::logger_registry.
 */
#include "codecs/dicom_log_bridge.hpp"

#include <mutex>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/appender.h>
#include <dcmtk/oflog/logger.h>
#include <dcmtk/oflog/oflog.h>
#include <dcmtk/oflog/spi/logevent.h>

#include "base/logger.hpp"
#include "base/logger_names.hpp"

namespace codecs::impl {

namespace {

namespace log4 = dcmtk::log4cplus;

class system_log_appender final : public log4::Appender {
public:
    system_log_appender() { setName("morvenic"); }
    // destructorImpl() calls the virtual close(), so it has to run here, while this class's
    // override still exists; in the base destructor it would be gone.
    ~system_log_appender() override { destructorImpl(); }

    void close() override { closed = true; }

protected:
    void append(const log4::spi::InternalLoggingEvent& event) override
    {
        // A threshold, not an equality test: fatal ranks above error and so also goes out at info,
        // while a warning goes out at debug.
        const int level = event.getLogLevel() >= log4::ERROR_LOG_LEVEL ? base::log_level::info : base::log_level::debug;
        // Checked before the text is put together, so an unwanted record costs no string building.
        if (!base::logger_registry::wanted(level, base::logger_names::root)) {
            return;
        }
        const std::string text =
            std::string("DICOM library (") + event.getLoggerName().c_str() + "): " + event.getMessage().c_str();
        base::logger_registry::log_text(level, base::logger_names::root, text);
    }
};

} // namespace

void route_dicom_library_log()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Asking for a logger first lets the library set up its defaults,
        // which would otherwise add the console output later.
        (void)OFLog::getLogger("dcmtk.dcmdata");
        log4::Logger root = log4::Logger::getRoot();
        // Must come before addAppender, or the new appender would be removed too.
        root.removeAllAppenders();
        root.addAppender(log4::SharedAppenderPtr(new system_log_appender()));
        root.setLogLevel(log4::WARN_LOG_LEVEL);
    });
}

} // namespace codecs::impl
