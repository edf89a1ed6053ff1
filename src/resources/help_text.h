#pragma once
// The tool's help text, printed whole as one message line by --help, -h or
// -?. It describes the usual commands and options; it is not the list of
// what the tool recognises (each command reads its own options).

#include <string_view>

namespace kavo {

inline constexpr std::string_view kHelpText = R"(Usage: kavo-get [options] <action> [arguments]

Default output options
----------------------
  --txt : messages as plain text on the console (the default)
  --json, -j : the result document as JSON on standard output, nothing else (implies --quiet)
  --html : the result document rendered as an HTML page, written to a file and opened
  --output_format=<format> : render with the template <action>.<format> of the templates folder
  --template=<template file> : render the result document with this mustache template file
  --templatestring=<mustache template> : render with this template text (' is read as ")
  --output=<file> : write the rendered result to this file instead of the console (its path is shown on standard error)
  --shellopen : open the written file with the desktop's default application
  --quiet : no message lines on the console, no progress

Utilities
---------
  build-kavoagent : build the agent installer and its upgrade package for this server
      --config-name=<name> : name of the agent configuration to embed
      --DeployKavoAgentLocally : copy the built agent into the local repository
  create-keycert : create an RSA private key and an X.509 certificate
      --private_dir=<folder> : folder receiving the key and the certificate
      --base_name=<name> : file name of the key (.pem) and the certificate (.crt) without extension
      --common_name=<CN> : common name of the certificate
      --common_name_64=<base64 CN> : the common name, Base64-encoded
      --code_signing=1 : the certificate may sign packages holding scripts
      --subjects=<name,name> : subject alternative names, comma separated
      --CA=0 : the certificate is a certificate authority
      --client_auth=1 : the certificate may authenticate a TLS client
      --private_key_password_64=<base64 password>, --PrivateKeyPassword64=<base64 password> : key password, Base64-encoded
      --private_key_password=<password>, --PrivateKeyPassword=<password> : password protecting the private key
      --no_private_key_password, --NoPrivateKeyPassword : write the private key without password
      -f, --force : overwrite an existing key or certificate
      --key_size=2048 : RSA key size in bits (2048, 3072, 4096 or 7680)
      --validity_days=3650 : validity of the certificate in days
      --country=<country> : country (C) of the subject
      --locality=<locality> : locality (L) of the subject
      --organization=<organization> : organization (O) of the subject
      --org_unit=<unit> : organizational unit (OU) of the subject
      --email=<email> : e-mail address of the subject
      --ca_key_filename=<file> : private key of the CA signing the certificate
      --ca_cert_filename=<file> : certificate of the CA signing the certificate
      --ca_key_password=<password> : password of the CA private key
      --ca_key_password_64=<base64 password> : the CA key password, Base64-encoded
      --no_ca_key_password : the CA private key has no password
      --enroll_newcert, --EnrollNewCert : copy the new certificate into the trusted certificates folder
      --set_as_default_personal_cert : make the new certificate the personal certificate of the configuration
      --export_pkcs12=0 : also write a PKCS#12 file holding the key and the certificate
  show-cert <certificate file> : show the certificates of a PEM, DER or PKCS#12 file

Agent configuration using Json
------------------------------
  add-config-from-url <url> [<sha256>] : add a dynamic configuration downloaded from a URL
      --json-config-name=<name> : name of the dynamic configuration
      --json-config-priority=<priority> : priority of the dynamic configuration
  reset-config-from-url <url> [<sha256>] : remove all previous configurations and apply the downloaded one
  set-config-from-url <url> [<sha256>] : apply the downloaded configuration, keeping the dynamic ones

Server actions
--------------
  list-hosts [<search>] : list the hosts known by the server
      --reachable : only hosts reachable now
      --has_errors : only hosts with packages in error
      --need_upgrade : only hosts with pending upgrades
      --columns=<column,column> : columns of the host data to return
      --order_by=<column> : sort order of the list
      --query_id=<id> : run the server's stored query of this id
      --uuid=<uuid,uuid> : only these hosts
      -q <text>, --search=<text> : only hosts matching the text
      --template=<template file> : render the list with this template file
      --templatestring=<mustache template> : render the list with this template text
  trigger-action <action> [<arguments>] : trigger an action on the selected hosts
      --query_id=<id> : hosts of the server's stored query of this id
      --uuid=<uuid,uuid> : these hosts
      -q <text>, --search=<text> : hosts matching the text
  server-request <path> : send a request to the server and show the answer
      --kavo_server_user=<user> : user for the server login
      --kavo_server_password=<password> : password for the server login
      --kavo_server_password_64=<base64 password> : the password, Base64-encoded
      --bearer_token=<token> : authenticate with this bearer token
      --try_kerberos : try the Kerberos login first
      --with-otp : ask for a one-time code at login
      --method=GET : HTTP method of the request
      --data=<text> : body of the request
      --b64data=<base64 text> : body of the request, Base64-encoded
      --data_path=<file> : file holding the body of the request
      --header=<name: value> : additional request header
  server-wget <path> : download a file from the server
      --hash=<hash> : expected hash of the file
      -O <filename>, --filename=<filename> : file to write
      --kavo_server_user=<user> : user for the server login
      --kavo_server_password=<password> : password for the server login
  server-login : log in to the server and print the session variables
      --kavo_server_user=<user> : user for the server login
      --kavo_server_password=<password> : password for the server login
      --kavo_server_password_64=<base64 password> : the password, Base64-encoded
      --bearer_token=<token> : authenticate with this bearer token
      --try_kerberos : try the Kerberos login first
      --with-otp : ask for a one-time code at login

Repository actions
------------------
  search-package [<keywords>] : search packages in the main repository
      --this : only packages for this host
      --newest : only the newest version of each package
      --obsolete : only versions that a newer one replaces
      --target_os=<os> : only packages for this operating system
      --os_version=<version> : only packages for this operating system version
      --architecture=<arch> : only packages for this architecture
      --maturity=<maturity> : only packages of this maturity
      --locale=<locale> : only packages for this locale
      -r <url>, --repo_url=<url> : URL of the repository
  show-package <package request> : show the entries of a package in the main repository
  download-package <package request> : download packages from the main repository
      -r <url>, --repo_url=<url> : URL of the repository

Package development
-------------------
  search <keywords> : search packages
  show-package <package file or folder> : show the control data of a package
  edit <package>, edit-package <package> : prepare the sources of a package for editing and open them in an editor
      --skip_package_check : do not check the package's signature and files
      --not-interactive : start no editor, only show the folder to edit (also without a terminal)
  sign-package <sources folder> : sign a package source folder
      --inc-release, -i : increment the packaging part of the version
      --new_prefix=<prefix> : replace the prefix of the package name
      --maturity=<maturity> : set the maturity of the package
      --keep_signature_date : keep the current signature date
  build-package <sources folder> : sign and build a package file
      --inc-release, -i : increment the packaging part of the version
      --maturity=<maturity> : set the maturity of the package
      --keep_signature_date : keep the current signature date
      --target_dir=<folder> : folder receiving the package file
  upload-package <package file> : upload package files to the server
      --server_url=<url> : URL of the server (instead of the setting kavo_server)
  build-upload <sources folder> : sign, build and upload a package
      --target_dir=<folder> : folder receiving the package file
  check-package <package file> : check the signature and the files of packages
      --public_certs_dir=<folder> : folder of the trusted certificates
  check-json <json file> : check the signature of signed JSON files
      --public_certs_dir=<folder> : folder of the trusted certificates
      --allow_expired_certificates : accept a signer certificate out of its validity dates
  sign-json <json file> : sign JSON files with the personal certificate
      --personal_certificate_path=<file> : certificate (and key) signing the files

Debug tools
-----------
  ping : check the connection to the local agent service
      --trycount=1 : number of attempts
      --retrydelay=2 : seconds between two attempts
  check-file-hash <file> : check files whose names end with their hash
      --hashtype=<md5|sha1|sha256> : compute this hash instead of checking
  dmiinfo : the DMI / SMBIOS tables of this machine
  sysinfo : a summary of this machine
      --template=<template file> : render the summary with this template file
      --templatestring=<mustache template> : render the summary with this template text
  dnsdebug : show the result document of an empty command
  checkport <host[:port]> : test a TCP connection to a host (port 443 by default) within one second
  check-valid-codesigning-cert : check that the personal certificate may sign packages
  wget <url> : download a file
      --hash=<hash> : expected hash of the file
      --verify_cert=0/1/<file> : no check, the system's check, or a CA bundle file
      -O <filename>, --filename=<filename> : file to write
      --bearer_token=<token> : authenticate with this bearer token
      --http_proxy=<url> : proxy to use
  wgets <url> : download a text and print it
      --verify_cert=0/1/<file> : no check, the system's check, or a CA bundle file
      --bearer_token=<token> : authenticate with this bearer token
      --http_proxy=<url> : proxy to use
      --json : the answer (status, size, whether it is JSON, the text) as a JSON document

Kavoservice actions
-------------------
  tasks : the tasks of the local agent service
  --service, -S : send the action to the local agent service
  install -S <package,package> : install packages through the local agent service
  audit -S <package,package> : audit packages through the local agent service
  remove -S <package,package> : remove packages through the local agent service
  forget -S <package,package> : forget packages through the local agent service
  update -S : update the package indexes through the local agent service
  download-upgrade -S : download pending upgrades through the local agent service
  upgrade -S : upgrade the packages through the local agent service
  update-status -S : send the status to the server through the local agent service
      --update : update the package indexes first
      --notify_server : notify the server of the task
      --notify_user : notify the logged-in user of the task
      --force : run even when nothing seems to be needed
      --start_not_before=<date> : do not start the task before this date
      --start_not_after=<date> : do not start the task after this date
      --priority=<priority> : priority of the task
      --only_priorities=<critical|standard|optional> : only updates of these priorities
      --always_append : always append the task to the queue
      --always_replace : always replace a pending task of the same kind
  kavowua-scan -S : scan for Windows updates through the local agent service
  kavowua-download -S : download Windows updates through the local agent service
  kavowua-install -S : install Windows updates through the local agent service
  local-login : log in to the local agent service and print the session variables
  local-request <path> : send a request to the local agent service
      --kavoservice_user=<user>, --user=<user> : user for the local service login
      --kavoservice_password=<password> : password for the local service login
      --kavoservice_token=<token> : token for the local service
      --data=<text> : body of the request
      --b64data=<base64 text> : body of the request, Base64-encoded
      --data_path=<file> : file holding the body of the request
      --header=<name: value> : additional request header

Path locations overrides
------------------------
  --kavobasedir=<folder> : base folder of the installation
  --kavo_pythonlibname=<file name> : file name of the Python library
  --kavo_pythonhome=<folder> : home folder of the embedded Python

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
