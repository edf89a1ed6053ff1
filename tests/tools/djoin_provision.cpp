// Prepares a new computer account in a real domain and writes its offline
// domain-join file with the directory library's writer, so that the
// end-to-end tests can hand the file to another domain member's join
// command.
//
//   kavo_djoin_provision LDAPS_URI CA_FILE USER PASSWORD COMPUTER DC_HOST OUTPUT
//
// The account is made below the domain's computers container (an existing
// one of that name is replaced); the controller named DC_HOST goes into
// the file with the address the client connected to.

#include <cstdio>
#include <exception>

#include "directory/ad_utils.h"
#include "directory/djoin.h"
#include "directory/ldap_client.h"

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s LDAPS_URI CA_FILE USER PASSWORD COMPUTER DC_HOST OUTPUT\n", argv[0]);
    return 2;
  }
  try {
    kavo::LdapClientSettings settings;
    if (!settings.SetTargetUri(argv[1])) {
      std::fprintf(stderr, "not a server address: %s\n", argv[1]);
      return 2;
    }
    settings.user_name = argv[3];
    settings.password = argv[4];
    kavo::LdapClient client(settings);
    client.tls_context().ca_certificates_file = argv[2];
    if (!client.Bind()) {
      std::fprintf(stderr, "bind to %s failed: %s\n", argv[1], client.ResultString().c_str());
      return 1;
    }
    kavo::DJoin join;
    join.PrepareFromLdap(client, argv[5], "", "", argv[6], "", kavo::ActionIfExists::aieOverwrite, false);
    join.SaveToFile(argv[7], true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
