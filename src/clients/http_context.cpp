/*
 * Gathers the settings of a context into the transport options of one connection, as its getters
 * return them at the time of the call.
 */
#include "clients/http_context.h"


namespace kavo {

HttpTransportOptions TransportOptionsForContext(KavoHttpContext& context, std::string_view url) {
  HttpTransportOptions options;
  options.proxy = context.GetHttpProxy();
  options.tls = InitHttpTlsContext(url, context.GetServerCABundle(), context.GetClientCertificatePath(),
                                   context.GetClientPrivateKeyPath(), context.GetOnGetPrivateKeyPassword(),
                                   options.proxy)
                    .value_or(HttpTlsOptions{});
  // Must come after the assignment of options.tls, which replaces the whole struct; an empty
  // callback keeps what is there.
  if (OnPrivateKeyError own = context.GetOnPrivateKeyError()) options.tls.on_private_key_error = std::move(own);
  options.timeout_ms = context.GetDefaultTimeOutMS();
  options.on_authorize = context.GetOnAuthorize();
  return options;
}

}  // namespace kavo
