// The JSON body hook.
#pragma once

#include "omblen/web/http.hpp"

namespace omblen::web {

// Sets request.media from the body: an empty body gives an empty object; any
// other body must be UTF-8 (else omblen::ValueError, which ends the request
// with 500) and parse as JSON of any kind nested at most MAX_JSON_DEPTH deep
// (else HttpError 400 with the code "BAD_JSON" and the parser's message, or
// the one naming the limit, as the description).
void json_body(Request& request, Response& response);

}  // namespace omblen::web
