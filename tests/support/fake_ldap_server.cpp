#include "support/fake_ldap_server.h"

namespace kavo::testing {

FakeLdapServer::FakeLdapServer(const std::string& mode) : server_("fake_ldap.py", {mode}) {}

}  // namespace kavo::testing
