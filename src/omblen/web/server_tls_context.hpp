// Internal to omblen_web (not installed): what a TlsContext holds, for the
// sessions that make their connections from it.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "omblen/web/server.hpp"

namespace omblen::web {

class TlsContext {
 public:
  boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_server};
};

}  // namespace omblen::web
