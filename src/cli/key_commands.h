#pragma once
// The key and certificate commands (create-keycert, show-cert,
// check-valid-codesigning-cert) and what every signing command shares with
// them: the JSON description of a certificate and the check of the
// personal code-signing certificate. The run's signer and personal chain
// are members of KavoGetApp (kavo_get_app.h), defined in key_commands.cpp.
//
// Keys and certificates are made and read by the packaging layer; this
// front end decides the options, files, prompts, messages and outcomes.

#include <string>

#include "cli/kavo_get_app.h"
#include "platform/json.h"

namespace kavo {

class X509Certificate;

// Sets these members of `object`, in this order, replacing members of the
// same name in place: certificate_path, cn, issuer_cn, subject_dn,
// issuer_dn (RFC 2253), fingerprint (SHA-256), fingerprint_sha1,
// not_before, not_after (UTC, "2024-05-01T10:20:30"), is_self_signed,
// is_ca, is_code_signing, is_client_auth, is_server_auth, serial_number
// ("0a:1b:..."), subject_hash, issuer_subject_hash (SHA-1 of the DER
// names) and altnames (an array of texts).
void CertificateToJson(Json& object, const X509Certificate& certificate);

// The check of check-valid-codesigning-cert. Reads the certificate file
// (a PKCS#12 file with `password`) into `certificate` (CertificateToJson),
// then asks for the code-signing usage and a private key that matches it
// and opens with `password`. True with the key's file in `key_file`;
// false with the reason in `error` ("ERROR Personal Certificate is not a
// code signing certificate: <file>", "ERROR No matching private key found
// with supplied password for : <file>", or the message of any other
// error).
bool CheckPersonalCertificateIsCodeSigning(const std::string& certificate_file, const std::string& password,
                                           Json& certificate, std::string& key_file, std::string& error);

// create-keycert: a new RSA key and its X.509 certificate (self-signed, or
// signed by a CA) in the target folder, optionally enrolled into
// public_certs_dir and made the personal certificate.
void CmdCreateKeyCert(KavoGetApp& app);
// show-cert <files>: every certificate of PEM files and of packages'
// "KAVO/certificate.crt".
void CmdShowCert(KavoGetApp& app);
// check-valid-codesigning-cert: the personal certificate is for code
// signing and its key opens with the key password.
void CmdCheckValidCodesigningCert(KavoGetApp& app);

}  // namespace kavo
