/*
 * Parses a request's body into request.media before a handler needs it, and turns parse failures,
 * but not the UTF-8 check's error, into HttpError 400.
 */
#include "omblen/web/json_body.hpp"

namespace omblen::web {

void json_body(Request& request, Response& /*response*/) {
  if (request.body.empty()) {
    request.media = Json::object();
    return;
  }
  if (!is_valid_utf8(request.body)) throw ValueError("Request body is not valid UTF-8");
  try {
    request.media = loads(request.body, MAX_JSON_DEPTH);
  } catch (const ValueError& e) {
    throw HttpError(400, "BAD_JSON", e.what());
  }
}

}  // namespace omblen::web
