#include "support/fake_ldap_server.h"

namespace kavo::testing {

FakeLdapServer::FakeLdapServer(const std::string& mode, const std::string& options)
    : server_("fake_ldap.py", {mode, options}) {}

}  // namespace kavo::testing
