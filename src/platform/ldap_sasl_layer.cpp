/*
 * Wraps the bytes libldap writes into length-prefixed frames and unwraps those it reads, through a
 * table of sockbuf callbacks. One LayerState per connection hangs on sbiod_pvt:
 * InstallSaslSecurityLayer allocates it and LayerRemove frees it. A read collects one whole
 * buffer, unwraps it into `plain` and serves callers from there, while a write wraps one chunk and
 * pushes its frame down before returning. A framing or codec failure sets `broken`, after which
 * reads and writes both fail with EIO.
 */
#include "platform/ldap_sasl_layer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/format.h"
#include "platform/openssl.h"

namespace kavo {
namespace {

struct LayerState {
  std::unique_ptr<SaslSecurityCodec> codec;
  uint32_t max_incoming = 0;
  // The buffer being received: its four length bytes, then the token.
  std::string incoming;
  size_t expected = 0;  // bytes of `incoming` when complete; 0 while the length is read
  // Unprotected bytes not yet handed to libldap.
  std::string plain;
  size_t plain_used = 0;
  bool broken = false;
};

LayerState* StateOf(Sockbuf_IO_Desc* sbiod) { return static_cast<LayerState*>(sbiod->sbiod_pvt); }

int LayerSetup(Sockbuf_IO_Desc* sbiod, void* arg) {
  sbiod->sbiod_pvt = arg;
  return 0;
}

int LayerRemove(Sockbuf_IO_Desc* sbiod) {
  LayerState* state = StateOf(sbiod);
  if (state) {
    WipeSecret(state->plain);
    delete state;
  }
  sbiod->sbiod_pvt = nullptr;
  return 0;
}

int LayerCtrl(Sockbuf_IO_Desc* sbiod, int opt, void* arg) {
  LayerState* state = StateOf(sbiod);
  // Bytes already unwrapped have left the socket, so polling it would not show them; answering 1
  // keeps the caller from waiting for data it can read now.
  if (opt == LBER_SB_OPT_DATA_READY && state && state->plain_used < state->plain.size()) return 1;
  return LBER_SBIOD_CTRL_NEXT(sbiod, opt, arg);
}

// The state stays broken for good: after a bad length, a bad token or a half-sent frame, the two
// ends no longer agree on where the next buffer starts.
ber_slen_t Broken(LayerState* state) {
  state->broken = true;
  errno = EIO;
  return -1;
}

ber_slen_t LayerRead(Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len) {
  LayerState* state = StateOf(sbiod);
  if (!state || state->broken) {
    errno = EIO;
    return -1;
  }
  // A token may unwrap to an empty message, so this goes on to the next buffer instead of
  // returning 0, which would read as the end of the connection.
  while (state->plain_used >= state->plain.size()) {
    // Read exactly what the current buffer still lacks: what follows it
    // belongs to the next one.
    const size_t want = state->expected == 0 ? 4 - state->incoming.size() : state->expected - state->incoming.size();
    const size_t have = state->incoming.size();
    state->incoming.resize(have + want);
    const ber_slen_t n = LBER_SBIOD_READ_NEXT(sbiod, state->incoming.data() + have, want);
    // Cuts back to what really arrived. A partial buffer stays in the state, so a call after
    // EWOULDBLOCK resumes at the same byte.
    state->incoming.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n <= 0) return n;  // end of the connection, or errno from below (EWOULDBLOCK included)
    if (state->expected == 0) {
      if (state->incoming.size() < 4) continue;
      const auto* b = reinterpret_cast<const unsigned char*>(state->incoming.data());
      const uint32_t length = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
      // Bytes 00 00 01 02 give 258, so `expected` becomes 262. The bound is checked before the
      // next pass allocates room for the token.
      if (length == 0 || length > state->max_incoming) return Broken(state);
      state->expected = 4 + static_cast<size_t>(length);
      continue;
    }
    if (state->incoming.size() < state->expected) continue;
    try {
      WipeSecret(state->plain);
      state->plain = state->codec->Unwrap(std::string_view(state->incoming).substr(4));
    } catch (const std::exception&) {
      return Broken(state);
    }
    state->plain_used = 0;
    state->incoming.clear();
    state->expected = 0;
  }
  const size_t n = std::min<size_t>(len, state->plain.size() - state->plain_used);
  std::memcpy(buf, state->plain.data() + state->plain_used, n);
  state->plain_used += n;
  return static_cast<ber_slen_t>(n);
}

ber_slen_t LayerWrite(Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len) {
  LayerState* state = StateOf(sbiod);
  if (!state || state->broken) {
    errno = EIO;
    return -1;
  }
  // At least one byte goes into each chunk of a non-empty write, even if the codec reports a
  // maximum of 0; otherwise the caller would see no progress.
  const size_t chunk = std::min<size_t>(len, std::max<size_t>(state->codec->MaxMessageSize(), 1));
  std::string token;
  try {
    token = state->codec->Wrap(std::string_view(static_cast<const char*>(buf), chunk));
  } catch (const std::exception&) {
    return Broken(state);
  }
  const auto length = static_cast<uint32_t>(token.size());
  std::string frame = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8), static_cast<char>(length)};
  frame += token;
  // The socket blocks (bounded by its send time-out): the whole buffer
  // goes now, or the connection is given up, since libldap counts the
  // message as sent once this call returns.
  size_t sent = 0;
  while (sent < frame.size()) {
    const ber_slen_t n = LBER_SBIOD_WRITE_NEXT(sbiod, frame.data() + sent, frame.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return Broken(state);
    }
  }
  // Counts the caller's bytes, not the longer frame's; when it is less than `len`, libldap calls
  // again with the rest.
  return static_cast<ber_slen_t>(chunk);
}

int LayerClose(Sockbuf_IO_Desc*) { return 0; }

Sockbuf_IO kSaslLayer = {LayerSetup, LayerRemove, LayerCtrl, LayerRead, LayerWrite, LayerClose};

}  // namespace

void InstallSaslSecurityLayer(LdapConnection& connection, std::unique_ptr<SaslSecurityCodec> codec,
                              uint32_t max_incoming, bool encrypts) {
  LDAP* ld = connection.handle();
  Sockbuf* sb = nullptr;
  if (!ld || Ldap().get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || !sb)
    throw ELdap("Cannot add the SASL security layer: the connection is closed");
  auto* state = new LayerState;
  state->codec = std::move(codec);
  state->max_incoming = max_incoming;
  if (Ldap().lber_sockbuf_add_io(sb, &kSaslLayer, LBER_SBIOD_LEVEL_APPLICATION, state) != 0) {
    // A layer that was not added gets no LayerRemove call, so the state is freed here.
    delete state;
    throw ELdap("Cannot add the SASL security layer to the LDAP connection");
  }
  if (encrypts) connection.SetSecurityLayer(true);
}

}  // namespace kavo
