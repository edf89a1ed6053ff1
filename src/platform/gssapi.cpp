/*
 * Drives Kerberos 5 through the function table that Gssapi() returns and reports failures as
 * EGssapi. On the client side, GssCredentials::WithPassword obtains a credential, GssInitiator
 * shares it, and Step is called with each token of the peer until the context is established; only
 * then do Wrap and Unwrap work. Calls that may reach the KDC run through RunOffThread on data they
 * own or share, so a wait can be given up while the library is still busy. GssAcceptWithKeytab
 * plays the service side in a single round. TlsServerEndPointBinding computes a value that ties an
 * authentication to a TLS server's certificate.
 */
#include "platform/gssapi.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <utility>

#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/openssl.h"
#include "platform/peer_wait.h"
#include "platform/hash_algo.h"

namespace kavo {
namespace {

// The object identifiers of RFC 2743 and RFC 1964; the library exports
// them as data, which a table of functions does not reach.
gss_OID_desc kHostBasedServiceOid = {10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};
// The type for names given as principals: the user in WithPassword, and service targets that are
// not of the "service@host" form.
gss_OID_desc kKrb5PrincipalOid = {10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02\x01")};
gss_OID_desc kKrb5MechanismOid = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
// Holds a pointer to the mechanism above, so both have to outlive every call that uses the set.
// Credentials are limited to the same mechanism that Step names.
gss_OID_set_desc kKrb5Mechanisms = {1, &kKrb5MechanismOid};

// Borrows the bytes, so `data` must outlive the library call. The cast is there because the C
// struct has no const form. Use it for input only: Take must not be given such a buffer, as the
// library did not allocate its memory.
gss_buffer_desc Buffer(std::string_view data) {
  return gss_buffer_desc{data.size(), const_cast<char*>(data.data())};
}

// Takes the library's buffer into a string and releases it.
std::string Take(gss_buffer_desc& buffer) {
  // Step, Wrap, Unwrap and the acceptor call this before they look at the status, so that a buffer
  // filled by a failed call is released too. An empty buffer gives an empty string.
  std::string out;
  if (buffer.value && buffer.length) out.assign(static_cast<const char*>(buffer.value), buffer.length);
  OM_uint32 minor = 0;
  Gssapi().release_buffer(&minor, &buffer);
  return out;
}

// `type` says whether `code` is a GSSAPI major status or a mechanism's minor status; the two
// number spaces are separate.
std::string StatusMessages(OM_uint32 code, int type) {
  const GssapiApi& api = Gssapi();
  std::string out;
  OM_uint32 context = 0;
  // The library chains the messages of one code; a few are enough.
  for (int i = 0; i < 8; ++i) {
    OM_uint32 minor = 0;
    gss_buffer_desc text{};
    // A failure here ends the loop and keeps the parts gathered so far. Reporting it through Fail
    // would lead back into this function.
    if (GSS_ERROR(api.display_status(&minor, code, type, GSS_C_NO_OID, &context, &text))) break;
    const std::string part = Take(text);
    if (!part.empty()) {
      if (!out.empty()) out += ", ";
      out += part;
    }
    // The library sets `context` to a nonzero value while more messages follow, and needs it back
    // unchanged to continue.
    if (context == 0) break;
  }
  return out;
}

// `step` is the bare name of the library call, giving for example "GSSAPI wrap failed: ...".
[[noreturn]] void Fail(std::string_view step, OM_uint32 major, OM_uint32 minor) {
  throw EGssapi(FormatUtf8("GSSAPI % failed: %", step, GssStatusText(major, minor)));
}

// Owns one imported name. Copying is disabled because two owners would release the same handle
// twice.
class Name {
 public:
  Name(std::string_view text, gss_OID type) {
    OM_uint32 minor = 0;
    gss_buffer_desc buffer = Buffer(text);
    const OM_uint32 major = Gssapi().import_name(&minor, &buffer, type, &name_);
    if (GSS_ERROR(major))
      throw EGssapi(FormatUtf8("GSSAPI cannot read the name \"%\": %", text, GssStatusText(major, minor)));
  }
  ~Name() { Release(name_); }
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;
  gss_name_t get() const { return name_; }
  // Hands the handle to the caller, who must release it; the destructor then finds GSS_C_NO_NAME
  // and does nothing.
  gss_name_t Take() { return std::exchange(name_, GSS_C_NO_NAME); }

  // Static so that owners of a raw handle (GssInitiator::State, AcceptorHandles, SourcePrincipal)
  // can use it as well. Clearing the handle makes a second call do nothing.
  static void Release(gss_name_t& name) noexcept {
    if (name == GSS_C_NO_NAME) return;
    OM_uint32 minor = 0;
    Gssapi().release_name(&minor, &name);
    name = GSS_C_NO_NAME;
  }

 private:
  gss_name_t name_ = GSS_C_NO_NAME;
};

// `name` stays the caller's, also when this throws.
std::string DisplayName(gss_name_t name) {
  OM_uint32 minor = 0;
  gss_buffer_desc text{};
  const OM_uint32 major = Gssapi().display_name(&minor, name, &text, nullptr);
  if (GSS_ERROR(major)) Fail("display_name", major, minor);
  return Take(text);
}

}  // namespace

// Joins the general reason and the mechanism's own, as "major text: minor text". A minor status of
// 0 carries no detail and is left out. If the library has no text for either, the raw numbers
// remain, as in "status 851968/5".
std::string GssStatusText(OM_uint32 major, OM_uint32 minor) {
  std::string out = StatusMessages(major, GSS_C_GSS_CODE);
  if (minor != 0) {
    const std::string mechanism = StatusMessages(minor, GSS_C_MECH_CODE);
    if (!mechanism.empty()) out += (out.empty() ? "" : ": ") + mechanism;
  }
  return out.empty() ? FormatUtf8("status %/%", major, minor) : out;
}

std::string KerberosPrincipalFromUser(std::string_view user) {
  if (const size_t slash = user.find('\\'); slash != std::string_view::npos)
    return std::string(user.substr(slash + 1)) + "@" + AsciiUpperText(user.substr(0, slash));
  if (const size_t at = user.rfind('@'); at != std::string_view::npos)
    return std::string(user.substr(0, at)) + "@" + AsciiUpperText(user.substr(at + 1));
  return std::string(user);
}

// Splits at the last "@": "svc/host@CORP" becomes "CORP\svc/host". The realm keeps its case, so a
// domain first given in lower case does not come back that way.
std::string KerberosPrincipalToDomainUser(std::string_view principal) {
  const size_t at = principal.rfind('@');
  if (at == std::string_view::npos) return std::string(principal);
  return std::string(principal.substr(at + 1)) + "\\" + std::string(principal.substr(0, at));
}

// --- credentials ---------------------------------------------------------------

GssCredentials::Handle::~Handle() {
  // The handle object is created before the library is asked for a credential, so it can still be
  // empty when it goes.
  if (id == GSS_C_NO_CREDENTIAL) return;
  OM_uint32 minor = 0;
  Gssapi().release_cred(&minor, &id);
}

GssCredentials GssCredentials::WithPassword(std::string_view user, std::string_view password) {
  const std::string principal = KerberosPrincipalFromUser(user);
  // Carries the status codes together with the credential, so the caller's side can tell an
  // interrupted wait (no value at all) from a refusal.
  struct Acquired {
    OM_uint32 major = 0;
    OM_uint32 minor = 0;
    GssCredentials credentials;
  };
  // Asks the KDC. The exchange owns copies of the name and the password.
  PeerWaitEnd end = PeerWaitEnd::kReady;
  std::optional<Acquired> acquired = RunOffThread(
      [principal, secret = std::string(password)]() mutable {
        // Wipes this copy of the password on every way out, including an exception from Name. The
        // lambda is mutable because wiping changes the captured string.
        struct Wipe {
          std::string& secret;
          ~Wipe() { WipeSecret(secret); }
        } wipe{secret};
        Name name(principal, &kKrb5PrincipalOid);
        gss_buffer_desc buffer = Buffer(secret);
        Acquired out;
        // Allocated before the call so the library writes the credential straight into its owner.
        // If the call fails or its result is dropped, Handle's destructor cleans up.
        out.credentials.handle_ = std::make_shared<Handle>();
        out.major = Gssapi().acquire_cred_with_password(&out.minor, name.get(), &buffer, GSS_C_INDEFINITE,
                                                        &kKrb5Mechanisms, GSS_C_INITIATE,
                                                        &out.credentials.handle_->id, nullptr, nullptr);
        return out;
      },
      PeerDeadline(), end);
  if (!acquired)
    throw EGssapi(FormatUtf8("Kerberos credentials for % could not be obtained: interrupted", principal));
  if (GSS_ERROR(acquired->major))
    throw EGssapi(FormatUtf8("Kerberos credentials for % could not be obtained: %", principal,
                             GssStatusText(acquired->major, acquired->minor)));
  // From here on the credential is shared by reference count with each GssInitiator made from it.
  return std::move(acquired->credentials);
}

// --- the security context --------------------------------------------------------

struct GssInitiator::State {
  // Keeps the credential alive for as long as the context may use it, even after the caller's
  // GssCredentials has gone.
  std::shared_ptr<GssCredentials::Handle> credentials;
  gss_name_t target = GSS_C_NO_NAME;
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // The body runs before the members are destroyed, so the context is deleted while its
    // credential is still held.
    if (context != GSS_C_NO_CONTEXT) {
      OM_uint32 minor = 0;
      Gssapi().delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    }
    Name::Release(target);
  }
};

GssInitiator::GssInitiator(const GssCredentials& credentials, GssInitiatorOptions options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {
  state_->credentials = credentials.handle_;
  // "HTTP/web" and a plain "web" are read as principals; "HTTP@web", with an "@" and no slash, is
  // a host-based service. A slash decides first, so "HTTP/web@CORP" is a principal as well.
  const bool principal = options_.target.find('/') != std::string::npos || options_.target.find('@') == std::string::npos;
  Name target(options_.target, principal ? &kKrb5PrincipalOid : &kHostBasedServiceOid);
  // The state takes over the name, because a step still running may need it after this object is
  // gone.
  state_->target = target.Take();
}

// Drops only this object's share of the state. If a step is still running, its own share keeps the
// context until it returns.
GssInitiator::~GssInitiator() = default;

// Every use of the context goes through here, since `state_` is null once a step has been
// interrupted.
gss_ctx_id_t GssInitiator::Context() const {
  if (!state_) throw EGssapi(FormatUtf8("Kerberos authentication with % was interrupted", options_.target));
  return state_->context;
}

// Call first with an empty input, send the returned token to the peer, and pass its reply to the
// next call until the context is established. The last round can return a token too, which the
// peer still needs.
std::string GssInitiator::Step(std::string_view input) {
  if (established_) throw EGssapi("GSSAPI: the security context is already established");
  Context();  // raises for a context an interrupted step left
  // These flags are only requests; what was granted comes back in `flags`. Asking for
  // confidentiality asks for integrity as well.
  OM_uint32 wanted = GSS_C_SEQUENCE_FLAG;
  if (options_.mutual) wanted |= GSS_C_MUTUAL_FLAG;
  if (options_.integrity) wanted |= GSS_C_INTEG_FLAG;
  if (options_.confidentiality) wanted |= GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG;
  if (options_.delegate) wanted |= GSS_C_DELEG_FLAG;
  struct Stepped {
    OM_uint32 major = 0;
    OM_uint32 minor = 0;
    OM_uint32 flags = 0;
    std::string token;
  };
  // May ask the KDC for a service ticket. The step owns copies of what it
  // reads and shares the context it works on.
  PeerWaitEnd end = PeerWaitEnd::kReady;
  std::optional<Stepped> stepped = RunOffThread(
      [state = state_, wanted, input = std::string(input), binding = options_.channel_binding] {
        gss_channel_bindings_struct bindings{};
        gss_channel_bindings_t bindings_ptr = GSS_C_NO_CHANNEL_BINDINGS;
        // Only the application data is bound; the address types are marked unspecified. The struct
        // points into `binding`, which the lambda owns and which therefore lasts through the call.
        if (binding) {
          bindings.initiator_addrtype = GSS_C_AF_UNSPEC;
          bindings.acceptor_addrtype = GSS_C_AF_UNSPEC;
          bindings.application_data = Buffer(*binding);
          bindings_ptr = &bindings;
        }
        gss_buffer_desc in = Buffer(input);
        gss_buffer_desc out{};
        Stepped result;
        // Without a credential of its own, the context uses the library's default one.
        const gss_cred_id_t credentials = state->credentials ? state->credentials->id : GSS_C_NO_CREDENTIAL;
        // `state->context` is updated in place: GSS_C_NO_CONTEXT on the first round makes the
        // library create a context, and later rounds continue it. An empty input is passed as no
        // buffer, because the first round has no token from the peer.
        result.major = Gssapi().init_sec_context(&result.minor, credentials, &state->context, state->target,
                                                 &kKrb5MechanismOid, wanted, 0, bindings_ptr,
                                                 input.empty() ? GSS_C_NO_BUFFER : &in, nullptr, &out, &result.flags,
                                                 nullptr);
        result.token = Take(out);
        return result;
      },
      PeerDeadline(), end);
  if (!stepped) {
    // The step goes on with the context, which is no longer this object's.
    state_.reset();
    throw EGssapi(FormatUtf8("Kerberos authentication with % was interrupted", options_.target));
  }
  if (GSS_ERROR(stepped->major))
    throw EGssapi(FormatUtf8("Kerberos authentication with % failed: %", options_.target,
                             GssStatusText(stepped->major, stepped->minor)));
  flags_ = stepped->flags;
  // GSS_S_CONTINUE_NEEDED is an informational bit that GSS_ERROR does not report, so it needs its
  // own test.
  if (!(stepped->major & GSS_S_CONTINUE_NEEDED)) {
    established_ = true;
    // The library can complete a context without everything that was requested, so a missing
    // guarantee has to be turned into an error here. Confidentiality is checked per message, in
    // Wrap.
    if (options_.mutual && !(flags_ & GSS_C_MUTUAL_FLAG))
      throw EGssapi(FormatUtf8("Kerberos authentication with % failed: the service did not prove its identity "
                               "(no mutual authentication)",
                               options_.target));
    if (options_.integrity && !(flags_ & GSS_C_INTEG_FLAG))
      throw EGssapi(FormatUtf8("Kerberos authentication with % failed: the context offers no integrity protection",
                               options_.target));
  }
  return std::move(stepped->token);
}

// Empty until the context is established.
std::string GssInitiator::SourcePrincipal() const {
  if (!established_) return {};
  OM_uint32 minor = 0;
  gss_name_t source = GSS_C_NO_NAME;
  const OM_uint32 major =
      Gssapi().inquire_context(&minor, Context(), &source, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (GSS_ERROR(major)) Fail("inquire_context", major, minor);
  std::string text;
  // `source` is a raw handle with no owner, so it must also be released when DisplayName throws.
  try {
    text = DisplayName(source);
  } catch (...) {
    Name::Release(source);
    throw;
  }
  Name::Release(source);
  return text;
}

// Returns the token to send. With `confidential` the message is encrypted; otherwise it stays
// readable and is only protected against changes.
std::string GssInitiator::Wrap(std::string_view message, bool confidential) const {
  if (!established_) throw EGssapi("GSSAPI: wrap before the security context is established");
  OM_uint32 minor = 0;
  int sealed = 0;
  gss_buffer_desc in = Buffer(message);
  gss_buffer_desc out{};
  const OM_uint32 major =
      Gssapi().wrap(&minor, Context(), confidential ? 1 : 0, GSS_C_QOP_DEFAULT, &in, &sealed, &out);
  std::string token = Take(out);
  if (GSS_ERROR(major)) Fail("wrap", major, minor);
  // The call can succeed without encrypting, which it reports in `sealed`. Without this test, a
  // message meant to be secret would be returned in readable form.
  if (confidential && !sealed) throw EGssapi("GSSAPI wrap failed: the context cannot seal messages");
  return token;
}

// Accepts messages that were only integrity-protected as well. A caller that requires encryption
// must pass `confidential` and check it; a null pointer means the answer is not wanted.
std::string GssInitiator::Unwrap(std::string_view token, bool* confidential) const {
  if (!established_) throw EGssapi("GSSAPI: unwrap before the security context is established");
  OM_uint32 minor = 0;
  int sealed = 0;
  gss_qop_t qop = 0;
  gss_buffer_desc in = Buffer(token);
  gss_buffer_desc out{};
  const OM_uint32 major = Gssapi().unwrap(&minor, Context(), &in, &out, &sealed, &qop);
  std::string message = Take(out);
  if (GSS_ERROR(major)) {
    // Whatever the failed call left in the output could be decrypted text, so it is erased before
    // the exception.
    WipeSecret(message);
    Fail("unwrap", major, minor);
  }
  if (confidential) *confidential = sealed != 0;
  return message;
}

// Gives the longest message whose wrapped token still fits in `max_token` bytes. Pass the same
// `confidential` value as to Wrap, since the overhead depends on it.
OM_uint32 GssInitiator::WrapSizeLimit(OM_uint32 max_token, bool confidential) const {
  OM_uint32 minor = 0;
  OM_uint32 limit = 0;
  const OM_uint32 major =
      Gssapi().wrap_size_limit(&minor, Context(), confidential ? 1 : 0, GSS_C_QOP_DEFAULT, max_token, &limit);
  if (GSS_ERROR(major)) Fail("wrap_size_limit", major, minor);
  return limit;
}

// --- channel bindings --------------------------------------------------------------

// --- the acceptor ------------------------------------------------------------------

namespace {

// The credential and context handles of one acceptance, released on every path.
struct AcceptorHandles {
  // All three start empty, so the destructor can run after a failure at any stage and releases
  // just what was obtained.
  gss_cred_id_t credentials = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_name_t source = GSS_C_NO_NAME;
  AcceptorHandles() = default;
  AcceptorHandles(const AcceptorHandles&) = delete;
  AcceptorHandles& operator=(const AcceptorHandles&) = delete;
  ~AcceptorHandles() {
    OM_uint32 minor = 0;
    if (context != GSS_C_NO_CONTEXT) Gssapi().delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    if (credentials != GSS_C_NO_CREDENTIAL) Gssapi().release_cred(&minor, &credentials);
    Name::Release(source);
  }
};

}  // namespace

// Completes a client's authentication from its one token, using the keys in the given file. The
// context is dropped on return, so the result is the client's principal and a reply token, not a
// channel for further messages.
GssAcceptance GssAcceptWithKeytab(const std::string& keytab_path, std::string_view token) {
  const GssapiApi& api = Gssapi();
  AcceptorHandles handles;
  // Selects the keytab for this call alone, leaving the process-wide default untouched. The store
  // only points at `keytab_path` and at `element`, which both outlive the call.
  gss_key_value_element_desc element{"keytab", keytab_path.c_str()};
  gss_key_value_set_desc store{1, &element};
  OM_uint32 minor = 0;
  // With no name given, a client may address any principal that has a key in the file.
  OM_uint32 major = api.acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &kKrb5Mechanisms, GSS_C_ACCEPT,
                                          &store, &handles.credentials, nullptr, nullptr);
  if (GSS_ERROR(major))
    throw EGssapi(FormatUtf8("Kerberos credentials of the keytab % could not be obtained: %", keytab_path,
                             GssStatusText(major, minor)));
  gss_buffer_desc in = Buffer(token);
  gss_buffer_desc out{};
  major = api.accept_sec_context(&minor, &handles.context, handles.credentials, &in, GSS_C_NO_CHANNEL_BINDINGS,
                                 &handles.source, nullptr, &out, nullptr, nullptr, nullptr);
  GssAcceptance acceptance;
  acceptance.output_token = Take(out);
  if (GSS_ERROR(major))
    throw EGssapi(FormatUtf8("Kerberos authentication with the keytab % failed: %", keytab_path,
                             GssStatusText(major, minor)));
  // The context ends with this function, so a second token could not be matched to it; an exchange
  // that needs one is refused.
  if (major & GSS_S_CONTINUE_NEEDED)
    throw EGssapi(FormatUtf8("Kerberos authentication with the keytab % failed: the client's token needs more "
                             "than one round",
                             keytab_path));
  acceptance.source_principal = DisplayName(handles.source);
  return acceptance;
}

// Builds the RFC 5929 binding: a fixed prefix and the certificate's hash, made with the digest of
// its own signature. It returns nothing, rather than throwing, when no such value can be computed.
std::optional<std::string> TlsServerEndPointBinding(X509* certificate) {
  if (!certificate) return std::nullopt;
  int digest_nid = NID_undef;
  if (X509_get_signature_info(certificate, &digest_nid, nullptr, nullptr, nullptr) != 1) return std::nullopt;
  // The standard replaces MD5 and SHA-1 by SHA-256 here. Both peers must pick the same digest, or
  // their bindings differ.
  if (digest_nid == NID_md5 || digest_nid == NID_sha1) digest_nid = NID_sha256;
  const std::optional<HashAlgo> algo = HashAlgoOfNid(digest_nid);
  const EVP_MD* digest = algo ? DigestOf(*algo) : EVP_get_digestbynid(digest_nid);
  if (!digest) return std::nullopt;
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, digest, hash, &length) != 1) return std::nullopt;
  // The hash is appended as raw bytes with an explicit length, since it may contain zeros. With
  // SHA-256 the result is 21 + 32 = 53 bytes.
  return "tls-server-end-point:" + std::string(reinterpret_cast<const char*>(hash), length);
}

std::optional<std::string> TlsServerEndPointBinding(SSL* session) {
  if (!session) return std::nullopt;
  // SSL_get1_peer_certificate returns a reference that the caller must free, which X509Ptr does.
  // If the peer sent no certificate, the null pointer gives no binding.
  X509Ptr peer(SSL_get1_peer_certificate(session));
  return TlsServerEndPointBinding(peer.get());
}

}  // namespace kavo
