/*
 * Holds the command-line manual as one compile-time constant, with no code that runs. The text
 * goes from general usage and output options, through the action words grouped by what they act
 * on, to the overrides and environment variables. Its layout carries meaning: entries are indented
 * by two spaces, "Options of" headings by four and the options or explanations below them by six,
 * so a change of indentation can move a line to another entry. What a word reads may be spread
 * out: show-package has an entry under both repository actions and package development, and edit
 * takes options from a heading placed in the section before its own entry.
 */
#pragma once
// The tool's help text, printed whole by "help", --help, -h or -? without
// an action word; "help <word>" and "<word> --help" print the entries of
// that word (cli/help_lookup.h).
//
// It is also the table of what each action word reads: an entry lists,
// indented under it, every option of its own that the word reads (the
// options that every word reads are the entry-level option lines of
// "Default output options", "Path locations overrides", "Setting overrides"
// and --service). An option written with "=" and a value, or with a value
// after a blank, needs one. A line "Options of <word>, <word>...:" heads
// options that each of these words reads. An indented line that does not
// begin with "-" explains the entry above it (how to write its arguments).

#include <string_view>

namespace kavo {

// A raw string keeps line breaks, quotes and backslashes as typed, and ends at the first closing
// parenthesis directly followed by a double quote, so the text must not hold that pair; the lds
// entry avoids it because ">" stands between the two. The last line has no newline after it. The
// view points at a literal that lives as long as the program, so slices of it stay valid. As an
// example of combined lists, sign-package reads its own --new_prefix=<prefix>, which needs a
// value, plus --inc-release, which needs none, from the heading it shares with build-package and
// build-upload.
inline constexpr std::string_view kHelpText = R"(Usage: kavo-get [options] <action> [arguments]

Options and the action may come in any order, except after a script (<script>.py): what follows it is the
script's. An option that takes a value takes it after "=" (--repo_url=<url>); a one-letter option also
attached or as the next word (-r=<url>, -r<url>, -r <url>). Option names are exact, letter case and "_"
included (--repo-url is not --repo_url); only the key, password and user options, those of create-keycert
and --dc, --domain and --spn of lds also answer to their name with "-" for each "_"
(--private-key-password=) and, with a Base64-encoded value, to their name followed by "_64"
(--private_key_password_64=). An option an action does not read is reported on standard error.

Default output options
----------------------
  --txt : messages as plain text on the console (the default)
  --json, -j : the result document as JSON on standard output, nothing else (implies --quiet)
  --html : the result document rendered as an HTML page, written to a file and opened
  --ldif : the result in LDIF (lds)
  --output_format=<format> : render with the template <action>.<format> of the templates folder
  --template=<template file> : render the result document with this mustache template file
  --templatestring=<mustache template> : render with this template text (' is read as ")
  --output=<file> : write the rendered result to this file instead of the console (its path is shown on standard error)
  --shellopen : open the written file with the desktop's default application
  --noshellopen : do not open the written file, show its path
  --quiet : no message lines on the console, no progress

Utilities
---------
  help [<action>] : this help, or the entries of one action (also <action> --help, -h or -?, which runs nothing)
  version : the versions of this program, its Python library and OpenSSL (also --version, -v, -V)
  --memcache=<port> : host the key/value cache service on 127.0.0.1:<port> while the action runs: it stops when the run ends (kavo-get --memcache=<port> <script>.py keeps it while the script runs; 0: none)
  --memcache_tls=1 : serve the key/value cache over TLS, with a self-signed certificate made at start
  --memcache_max_mb=<MiB> : most memory the key/value cache's values take (256 by default)
  --peercache : run the peer download cache while the action runs, when peercache_enable is on in the configuration (it stops when the run ends)
  build-kavoagent : build the agent installer and its upgrade package for this server
      --config-name=<name> : name of the agent configuration to embed
      --DeployKavoAgentLocally, --deploy_kavo_agent_locally : copy the built agent into the local repository
      --target_dir=<folder> : folder receiving the upgrade package
      --maturity=<maturity> : maturity of the upgrade package
      --private_key_password=<password> : password of the personal certificate's private key
      --personal_certificate_path=<file> : certificate (and key) signing the upgrade package
      --kavo_server_user=<user>, --KavoServerUser=<user> : user for the server login
      --kavo_server_password=<password>, --KavoServerPassword=<password>, --kavo-server-passwd=<password> : password for the server login
      --not-interactive : never prompt
  create-keycert : create an RSA private key and an X.509 certificate
      --private_dir=<folder>, --base_dir=<folder>, --BaseDir=<folder> : folder receiving the key and the certificate
      --base_name=<name> : file name of the key (.pem) and the certificate (.crt) without extension
      --common_name=<CN>, --CommonName=<CN> : common name of the certificate (asked on a terminal when missing)
      --common_name_64=<base64 CN>, --CommonName64=<base64 CN> : the common name, Base64-encoded
      --code_signing=1, --CodeSigning=1 : the certificate may sign packages holding scripts
      --subjects=<name,name> : subject alternative names, comma separated
      --CA=0, --ca=0 : the certificate is a certificate authority
      --client_auth=1, --ClientAuth=1 : the certificate may authenticate a TLS client
      --server_auth=0, --ServerAuth=0 : the certificate may authenticate a TLS server
      --private_key_password_64=<base64 password>, --PrivateKeyPassword64=<base64 password> : key password, Base64-encoded
      --private_key_password=<password>, --PrivateKeyPassword=<password> : password protecting the private key (else asked twice on a terminal)
      -w <file>, --private_key_password_path=<file> : file whose first line is the key password
      --no_private_key_password, --NoPrivateKeyPassword : write the private key without password
      --not-interactive : ask nothing: without a password option one is made and printed
      -f, --force : overwrite an existing key or certificate
      --key_size=2048 : RSA key size in bits (2048, 3072, 4096 or 7680; any other size makes a 2048-bit key)
      --validity_days=3650 : validity of the certificate in days
      --country=<country>, --Country=<country> : country (C) of the subject
      --locality=<locality>, --Locality=<locality> : locality (L) of the subject
      --organization=<organization>, --Organization=<organization> : organization (O) of the subject
      --org_unit=<unit>, --OrgUnit=<unit> : organizational unit (OU) of the subject
      --email=<email>, --Email=<email> : e-mail address of the subject
      --ca_key_filename=<file>, --CAKeyFilename=<file> : private key of the CA signing the certificate
      --ca_cert_filename=<file>, --CACertFilename=<file> : certificate of the CA signing the certificate
      --ca_key_password=<password>, --CAKeyPassword=<password> : password of the CA private key
      --ca_key_password_64=<base64 password> : the CA key password, Base64-encoded
      --no_ca_key_password, --NoCAKeyPassword : the CA private key has no password
      --enroll_newcert, --EnrollNewCert : copy the new certificate into the trusted certificates folder
      --set_as_default_personal_cert, --SetAsDefaultPersonalCert : make the new certificate the personal certificate of the console configuration
      --export_pkcs12=0 : also write a PKCS#12 file holding the key and the certificate
  show-cert <certificate file or package file> : show the certificates of PEM files or of packages
  run <python statement> [<statement>...] : run Python statements in the embedded Python, one per argument
      --initkavo=1 : load the agent's Python library first (the installation's modules common and setuphelpers)
      --shell, -C : open an interactive Python console after the statements
      --loglevel=<debug|info|warning|error|critical> : send the statements' logging to standard error at this level
  shell [<python statement>...] : an interactive Python console with the agent's Python library loaded (it needs the installation's modules common and setuphelpers)
      --initkavo=0 : do not load the agent's Python library
      --loglevel=<debug|info|warning|error|critical> : send the console's logging to standard error at this level
  <script>.py [<arguments>] : run a Python script file in the embedded Python
      <arguments> : the script's, in its sys.argv, options included (--help too): the program's own come before the script
      -i : open an interactive Python console after the script (before it: kavo-get -i <script>.py)
  set-param <param-name> <param-value> : store a named parameter in the private local database
  set-public-param <param-name> <param-value> : store a named parameter in the public local database
  get-param <param-name> : read a parameter of the private local database
  get-public-param <param-name> : read a parameter of the public local database
  get-params [<name pattern>...] : read the parameters of the private local database matching the patterns (* as wildcard)
  get-public-params [<name pattern>...] : read the parameters of the public local database matching the patterns
  get-param-list [<name part>] : list the names of the parameters of the private local database
  get-public-param-list [<name part>] : list the names of the parameters of the public local database
  delete-param <param-name> : delete a parameter of the private local database
  delete-public-param <param-name> : delete a parameter of the public local database
  dumpdb : show every table of the private local database
  dumppublicdb : show every table of the public local database
  stuff-exe <exefilename> <jsondata-filename> : write a copy of a signed executable carrying the JSON data
  get-stuff <stuffed exefilename> : read the JSON data carried by signed executables
  open-config, .ini : open the configuration file in use with the desktop's default application
  install_kavoservice : nothing to install on this platform (the result is null)

Agent configuration using Json
------------------------------
  add-config-from-url <url> [<sha256>] : add a dynamic configuration downloaded from a URL; the SHA-256 of its data is required: as the second argument, or at the end of the URL's file name (<name>_<sha256>.json)
      --json-config-name=<name> : name of the dynamic configuration
      --json-config-priority=<priority> : priority of the dynamic configuration
  reset-config-from-url <url> [<sha256 of config data>] : remove all previous configurations and apply the downloaded one (the SHA-256 is required, in the URL's file name when not given)
  set-config-from-url <url> [<sha256 of config data>] : apply the downloaded configuration, keeping the dynamic ones (the SHA-256 is required, in the URL's file name when not given)
  reset-config-from-file <Json Filename> [<sha256 of config data>] : remove all previous configurations and apply the file's (the SHA-256 is required, in the file's name when not given: <name>_<sha256>.json)
  set-config-from-file <Json Filename> [<sha256 of config data>] : apply the file's configuration, keeping the dynamic ones (the SHA-256 is required, in the file's name when not given: <name>_<sha256>.json)
  reset-config-from-base64 <Base64 data> [<sha256 of config data>] : remove all previous configurations and apply the given one (without the SHA-256 the data is refused)
  set-config-from-base64 <Base64 data> [<sha256 of config data>] : apply the given configuration, keeping the dynamic ones (without the SHA-256 the data is refused)
  remove-config <name>... : remove dynamic configurations and their certificates
  get-json-config : this console's configuration as a JSON configuration an agent can install
      --json-config-name=<name> : name of the configuration
      --AppendHostProfiles=<profiles> : host profiles of the configuration (else the key append_host_profiles)
      --KavoServiceAdminFilter=<true|false> : filter the local service's administrators (else the key kavoservice_admin_filter)
  list-available-config : the configurations the server offers
      --kavo_server_user=<user>, --KavoServerUser=<user> : user for the server login
      --kavo_server_password=<password>, --KavoServerPassword=<password>, --kavo-server-passwd=<password> : password for the server login
      --not-interactive : never prompt

Server actions
--------------
  list-hosts [<search>] : list the hosts known by the server
      --reachable : only hosts reachable now
      --has_errors : only hosts with packages in error
      --need_upgrade : only hosts with pending upgrades
      --columns=<column,column> : columns of the host data to return
      --order_by=<column> : sort order of the list (-<column>: descending)
      --limit=<count> : at most this many hosts
      --query_id=<id> : run the server's stored query of this id
      --uuid=<uuid,uuid> : only these hosts
      -q <text>, --search=<text> : only hosts matching the text
      --template=<template file> : render the list with this template file
      --templatestring=<mustache template> : render the list with this template text
      --header=<name: value> : additional request header
      --try_kerberos=0 : do not try the Kerberos login
      --login_method=<method> : log in with this method first
      --kavo_server_user=<user>, --KavoServerUser=<user> : user for the server login
      --kavo_server_password=<password>, --KavoServerPassword=<password>, --kavo-server-passwd=<password> : password for the server login
      --not-interactive : never prompt
  trigger-action <action> [<arguments>] : trigger an action on the selected hosts (trigger-action help: the actions)
      --query_id=<id> : hosts of the server's stored query of this id
      --uuid=<uuid,uuid> : these hosts
      -q <text>, --search=<text> : hosts matching the text
      --order_by=<column> : sort order of the hosts
      --limit=<count> : at most this many hosts
      --header=<name: value> : additional request header
      --try_kerberos=0 : do not try the Kerberos login
      --login_method=<method> : log in with this method first
      --private_key_password=<password> : password of the personal certificate's private key (the action is signed)
      --personal_certificate_path=<file> : certificate (and key) signing the action
      --not-interactive : never prompt
  server-request <path> : send a request to the server and show the answer
      --kavo_server_user=<user>, --KavoServerUser=<user> : user for the server login
      --kavo_server_password=<password>, --KavoServerPassword=<password>, --kavo-server-passwd=<password> : password for the server login
      --kavo_server_password_64=<base64 password>, --KavoServerPassword64=<base64 password> : the password, Base64-encoded
      --bearer_token=<token> : authenticate with this bearer token
      --try_kerberos=0 : do not try the Kerberos login
      --with-otp : ask for a one-time code at login
      --login_method=<method> : log in with this method first
      --method=GET : HTTP method of the request
      --data=<text> : body of the request
      --b64data=<base64 text> : body of the request, Base64-encoded
      --data_path=<file> : file holding the body of the request
      --header=<name: value> : additional request header
      --not-interactive : never prompt
  server-wget <path> : download a file from the server
      --hash=<hash> : expected hash of the file
      -O <filename>, --filename=<filename> : file to write
      --login_method=<method> : log in with this method first
      --kavo_server_user=<user>, --KavoServerUser=<user> : user for the server login
      --kavo_server_password=<password>, --KavoServerPassword=<password>, --kavo-server-passwd=<password> : password for the server login
      --not-interactive : never prompt
  server-login : log in to the server and print the session variables
      --kavo_server_user=<user>, --KavoServerUser=<user> : user for the server login
      --kavo_server_password=<password>, --KavoServerPassword=<password>, --kavo-server-passwd=<password> : password for the server login
      --kavo_server_password_64=<base64 password>, --KavoServerPassword64=<base64 password> : the password, Base64-encoded
      --bearer_token=<token> : authenticate with this bearer token
      --with-otp : ask for a one-time code at login
      --login_method=<method> : the login method (Password, Kerberos, SessionKerberos, OAuth2, Token, X509)
      --not-interactive : never prompt
  testperf : time seven requests to the server
      --loop_count=1 : number of passes
      --kavo_server_user=<user>, --KavoServerUser=<user> : user for the server login
      --kavo_server_password=<password>, --KavoServerPassword=<password>, --kavo-server-passwd=<password> : password for the server login
      --not-interactive : never prompt
  fesk-send-status <message> [<mac address>] : send the deployment status of this host to the server
      --fesk-token=<token_path> : file holding the status token

Repository actions
------------------
  search-package [<keywords>], rsearch [<keywords>] : search packages in the main repository
      --newest : only the newest version of each package
      --obsolete : only versions that a newer one replaces
      --use_regexp : the keywords are a regular expression
  show-package <package request> : show the entries of a package in the main repository
      <package request> : a package name (zuv-tool), with a version condition in parentheses (zuv-tool(=1.2-1), zuv-tool(>=1.2-2), zuv-tool(>=1.0,<2.0)), or a package uuid in braces
  download-package <package request> : download packages from the main repository
      <package request> : a package name (zuv-tool), with a version condition in parentheses (zuv-tool(=1.2-1), zuv-tool(>=1.2-2), zuv-tool(>=1.0,<2.0)), or a package uuid in braces
    Options of search-package, rsearch, show-package, download-package, edit, edit-package:
      --this : only packages for this host
      --target_os=<os> : only packages for this operating system
      --os_version=<version> : only packages for this operating system version
      --architecture=<arch> : only packages for this architecture
      --maturity=<maturity> : only packages of this maturity
      --locale=<locale> : only packages for this locale
      --login_method=<method> : log in to the server first
      --kavo_server_user=<user>, --KavoServerUser=<user> : user for the server login (a repository on the server's host)
      --kavo_server_password=<password>, --KavoServerPassword=<password>, --kavo-server-passwd=<password> : password for the server login
      -r <url>, --repo_url=<url> : URL of the repository
      --public_certs_dir=<folder> : folder of the trusted certificates

Package development
-------------------
  search <keywords> : search packages (a word of the installation's script kavo-get.py; with -S, of the local agent service)
  show-package <package file or folder> : show the control data of a package
  edit <package>, edit-package <package> : unzip the sources of a package (file, folder or package request) into default_sources_root (~/kavodev by default) and open them in an editor
      <package> : a package file, a sources folder, or a package request: zuv-tool, zuv-tool(=1.2-1), zuv-tool(>=1.2-2)
      --skip_package_check : do not check the package's signature and files
      --not-interactive : start no editor, only show the folder to edit (also without a terminal)
      --update, -u : update the server repository's index before its signers are used
  sign-package <sources folder> : sign a package source folder
      --new_prefix=<prefix> : replace the prefix of the package name
      --keep-signature-date, --keep_signature_date : keep the current signature date
  build-package <sources folder> : sign and build a package file
      --keep_signature_date, --keep-signature-date : keep the current signature date
      --target_dir=<folder> : folder receiving the package file
  upload-package <package file> : upload package files to the server
      --server_url=<url> : URL of the server (instead of the setting kavo_server)
      --kavo_server_user=<user>, --KavoServerUser=<user> : user for the server login
      --kavo_server_password=<password>, --KavoServerPassword=<password>, --kavo-server-passwd=<password> : password for the server login
      --not-interactive : never prompt
  build-upload <sources folder> : sign, build and upload a package
      --keep_signature_date, --keep-signature-date : keep the current signature date
      --target_dir=<folder> : folder receiving the package file
      --kavo_server_user=<user>, --KavoServerUser=<user> : user for the server login
      --kavo_server_password=<password>, --KavoServerPassword=<password>, --kavo-server-passwd=<password> : password for the server login
    Options of sign-package, build-package, build-upload:
      --inc-release, -i : increment the packaging part of the version
      --maturity=<maturity> : set the maturity of the package
      --private_key_password=<password>, --PrivateKeyPassword=<password> : password of the personal certificate's private key (else asked on a terminal)
      --private_key_password_64=<base64 password>, --PrivateKeyPassword64=<base64 password> : the key password, Base64-encoded
      -w <file>, --private_key_password_path=<file> : file whose first line is the key password
      --no_private_key_password, --NoPrivateKeyPassword : the key has no password: never ask for one
      --personal_certificate_path=<file> : certificate (and key) signing the package
      --not-interactive : never prompt
  check-package <package file> : check the signature and the files of packages
      --public_certs_dir=<folder> : folder of the trusted certificates
      --update, -u : update the server repository's index before its signers are used
  get-stripped-package <package file> : write a copy of a package without its signature (<file>-stripped.kavo)
  check-json <json file> : check the signature of signed JSON files
      --public_certs_dir=<folder> : folder of the trusted certificates
      --allow_expired_certificates : accept a signer certificate out of its validity dates
      --update, -u : update the server repository's index before its signers are used
  sign-json <json file> : sign JSON files with the personal certificate
      --personal_certificate_path=<file> : certificate (and key) signing the files
      --private_key_password=<password> : password of its private key (else asked on a terminal)
      --not-interactive : never prompt

Debug tools
-----------
  ping : check the connection to the local agent service
      --trycount=1 : number of attempts
      --retrydelay=2 : seconds between two attempts
  check-file-hash <file> : check files whose names end with their hash
      --hashtype=<md5|sha1|sha256> : compute this hash instead of checking
  biosinfo : a summary of this machine's firmware
  dmiinfo : the DMI / SMBIOS tables of this machine
  sysinfo : a summary of this machine
      --template=<template file> : render the summary with this template file
      --templatestring=<mustache template> : render the summary with this template text
  dnsdebug : show the result document of an empty command
  check-exe : accepted, does nothing but show the result document
  install-msu : accepted, does nothing but show the result document
  checkport <host[:port]> : test a TCP connection to a host (port 443 by default) within one second
  check-valid-codesigning-cert : check that the personal certificate may sign packages
      --personal_certificate_path=<file> : the certificate to check
      --private_key_password=<password> : password of its private key (else asked on a terminal)
      --not-interactive : never prompt
  wget <url> : download a file
      --hash=<hash> : expected hash of the file
      --verify_cert=0/1/<file> : no check, the system's check, or a CA bundle file
      -O <filename>, --filename=<filename> : file to write
      --bearer_token=<token> : authenticate with this bearer token
      --http_proxy=<url> : proxy to use
      --cert=<file> : client certificate
      --key=<file> : private key of the client certificate
      --header=<name: value> : additional request header
  wgets <url> : download a text and print it
      --verify_cert=0/1/<file> : no check, the system's check, or a CA bundle file
      --bearer_token=<token> : authenticate with this bearer token
      --http_proxy=<url> : proxy to use
      --cert=<file> : client certificate
      --key=<file> : private key of the client certificate
      --header=<name: value> : additional request header
      --json : the answer (status, size, whether it is JSON, the text) as a JSON document
  lds "<text_to_search or (ldap_filter)>" [<attribute1,attribute2,..>] : search the domain's LDAP directory, after a Kerberos bind
      --dc=<ldap uri>, --ldap-uri=<ldap uri> : the directory server (found through DNS and CLDAP when missing)
      --domain=<domain> : the Kerberos domain
      --spn=<principal> : the Kerberos service principal of the server
      --disable-channel-binding : no Kerberos channel binding
      --use-password : bind with a user name and a password
      --username=<user>, --user=<user> : user of the password bind
      --password=<password> : password of the password bind (else asked on a terminal)
      --ldif : the entries as LDIF in the result
  openid-auth : log in with OpenID Connect (section [openid] of the configuration) and show the tokens

Kavoservice actions
-------------------
  --service, -S : send the action to the local agent service (without it the words below run in the installation's script kavo-get.py)
  --direct, -D : with --service, keep the action here: the words below run in the installation's script kavo-get.py
  --nopython : never run the embedded Python: a word that is neither this program's nor sent to the local agent service is refused
  tasks : the tasks of the local agent service
  longtask : queue a long test task on the local agent service
  cancel : cancel the running task of the local agent service
  cancel-all : cancel every task of the local agent service
  install -S <package,package> : install packages through the local agent service
  audit -S <package,package> : audit packages through the local agent service
  remove -S <package,package> : remove packages through the local agent service
  forget -S <package,package> : forget packages through the local agent service
  download -S <package,package> : download packages into the cache of the local agent service
  update -S : update the package indexes through the local agent service
  download-upgrade -S : download pending upgrades through the local agent service
  upgrade -S : upgrade the packages through the local agent service
  update-status -S : send the status to the server through the local agent service
  register -S : register this host on the server through the local agent service
  checkupgrades -S : look for upgrades through the local agent service
  restart-kavoservice -S : restart the local agent service
  kavowua-scan -S : scan for Windows updates through the local agent service
  kavowua-download -S : download Windows updates through the local agent service
  kavowua-install -S : install Windows updates through the local agent service
  search -S [<keywords>] : search the packages the local agent service knows
      --newest : only the newest version of each package
  list -S [<keywords>] : the packages installed on this host, from the local agent service
  show -S <package> : the details of installed packages, from the local agent service
    Options of tasks, longtask, cancel, cancel-all, install, audit, remove, forget, download, update, download-upgrade, upgrade, update-status, register, checkupgrades, restart-kavoservice, kavowua-scan, kavowua-download, kavowua-install, search, list, show:
      --update, -u : update the package indexes first
      --notify_server : notify the server of the task (--notify_server=0: do not)
      --notify_user : notify the logged-in user of the task (the default; --notify_user=0: do not)
      --force, -f : run even when nothing seems to be needed
      --start_not_before=<date> : do not start the task before this date
      --start_not_after=<date> : do not start the task after this date
      --priority=<priority> : priority of the task
      --only_priorities=<critical|standard|optional> : only updates of these priorities
      --only_if_not_process_running=<process> : only when this process is not running
      --uuids=<uuid,uuid> : only these Windows updates
      --always_append : always append the task to the queue
      --always_replace : always replace a pending task of the same kind
      --waitevents=<seconds> : stop waiting for the tasks after this long without news
      --trycount=1 : number of attempts
      --retrydelay=2 : seconds between two attempts
      --kavoservice_user=<user>, --user=<user> : user for the local service login
      --kavoservice_password=<password>, --KavoServicePassword=<password>, --kavo-server-passwd=<password> : password for the local service login
      --kavoservice_token=<token>, --kavoservice-token=<token> : token for the local service
      --not-interactive : never prompt
  local-login : log in to the local agent service and print the session variables
      --kavoservice_user=<user>, --user=<user> : user for the local service login
      --kavoservice_password=<password>, --KavoServicePassword=<password>, --kavo-server-passwd=<password> : password for the local service login
      --not-interactive : never prompt
  local-request <path> : send a request to the local agent service
      --kavoservice_user=<user>, --user=<user> : user for the local service login
      --kavoservice_password=<password>, --KavoServicePassword=<password>, --kavo-server-passwd=<password> : password for the local service login
      --kavoservice_token=<token>, --kavoservice-token=<token> : token for the local service
      --data=<text> : body of the request
      --b64data=<base64 text> : body of the request, Base64-encoded
      --data_path=<file> : file holding the body of the request
      --not-interactive : never prompt
  self : the local service identity of the current user (user, groups, token)
      --kavoservice_user=<user>, --user=<user> : user for the local service login
      --kavoservice_password=<password>, --KavoServicePassword=<password>, --kavo-server-passwd=<password> : password for the local service login
      --kavoservice_token=<token>, --kavoservice-token=<token> : token for the local service
      --not-interactive : never prompt

Path locations overrides
------------------------
  --kavobasedir=<folder> : base folder of the installation
  --kavo_pythonlibname=<file name> : file name of the Python library
  --kavo_pythonhome=<folder> : home folder of the embedded Python
  --config, -c <name> : read the console configuration (~/.config/kavoconsole/<name>.ini, kavoconsole by default) instead of kavo-get.ini
  --loglevel=<level>, -l <level> : level of the log file

Setting overrides (every action)
--------------------------------
  --repo_url=<url>, -r <url> : repo_url for this run: the main repository
  --server_url=<url> : kavo_server for this run: the central server
  --verify_cert=0/1/<file> : verify_cert for this run: no TLS check, the system's CA bundle, or a CA bundle file
  --http_proxy=<url> : http_proxy for this run
  --use_http_proxy_for_repo=<0/1> : use_http_proxy_for_repo for this run
  --use_http_proxy_for_server=<0/1> : use_http_proxy_for_server for this run
  --use_kerberos=<0/1> : use_kerberos for this run
  --service_auth_type=<type> : service_auth_type for this run: how the local agent service authenticates
  --kavoservice_port=<port> : kavoservice_port for this run: the port of the local agent service
  --kavoservice_timeout=<seconds> : kavoservice_timeout for this run
  --kavoservice_poll_timeout=<seconds> : kavoservice_poll_timeout for this run
  --kavoservice_keep_alive_ms=<milliseconds> : kavoservice_keep_alive_ms for this run
  --http_keep_alive_ms=<milliseconds> : http_keep_alive_ms for this run
  --locales=<locale,locale> : locales for this run
  --maturities=<maturity,maturity> : maturities for this run
  --default_maturity=<maturity> : default_maturity for this run
  --default_package_prefix=<prefix> : default_package_prefix for this run
  --default_sources_root=<folder> : default_sources_root for this run: where edit puts package sources (~/kavodev by default; empty: the user's own temporary folder ~/.local/kavo/tmp)
  --editor_for_packages=<editor> : editor_for_packages for this run
  --personal_certificate_path=<file> : personal_certificate_path for this run: the certificate (and key) that signs
  --default_ca_key_path=<file> : default_ca_key_path for this run
  --default_ca_cert_path=<file> : default_ca_cert_path for this run
  --client_certificate=<file> : client_certificate for this run: the TLS client certificate
  --client_private_key=<file> : client_private_key for this run: its private key
  --public_certs_dir=<folder> : public_certs_dir for this run: the certificates this machine trusts
  --public_dir=<folder> : public_dir for this run
  --private_dir=<folder> : private_dir for this run
  --packages_cache_dir=<folder> : accepted and not read (a warning says so): downloads go to ~/.config/kavo-get/cache/, the peer cache's folders follow packages_cache_dir of the configuration file

Environment variables
---------------------
  KAVOBASEDIR : base folder of the installation
  KAVO_PYTHONLIBNAME : file name of the Python library
  KAVO_PYTHONHOME : home folder of the embedded Python
  KAVO_LIBCRYPTO_BASE_DIR : folder of the OpenSSL libraries
  KAVOSERVER_USER : user for the server login
  KAVOSERVER_PASSWORD : password for the server login
  KAVOSERVER_TOKEN : bearer token for the server login
  KAVOSERVER_TOTP : one-time code for the server login (a mustache template)
  KAVOSERVER_PASSWORD : read when no password option is given
  KAVOSERVICE_USER : user for the local agent service login
  KAVOSERVICE_PASSWORD : password for the local agent service login
  HTTP_PROXY : proxy of wget and wgets only)";

}  // namespace kavo
