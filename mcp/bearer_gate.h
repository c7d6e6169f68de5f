// The outermost layer of the tool server: only a client that knows the token gets in.
#pragma once

#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace lumetto::server {

// True when the request's first Authorization header is exactly "Bearer " followed by
// the token, every byte visible ASCII or a tab. The token is compared in constant time.
// Whoever gets false answers a bare 401 before reading the body.
bool bearer_gate(const boost::beast::http::fields& header, std::string_view token);

}  // namespace lumetto::server
