#include "azure_identity/token_credential.hpp"

namespace azure_identity {

token_credential::~token_credential() = default;

} // namespace azure_identity
