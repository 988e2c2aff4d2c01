#include "morvenic_core/datafile/datafile_removed.hpp"

namespace morvenic_core {

std::exception_ptr name_removed_datafile(std::exception_ptr error, const std::string& path)
{
    try {
        std::rethrow_exception(error);
    } catch (const storage::storage_key_not_found&) {
        try {
            return std::make_exception_ptr(datafile_removed(path));
        } catch (...) {
            // No memory for the new text: the missing key is still the truth.
            return error;
        }
    } catch (...) {
        return error;
    }
}

} // namespace morvenic_core
