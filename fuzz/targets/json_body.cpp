// The JSON body hook on any request body: it sets the request's JSON, or
// refuses the body with a 400 (BAD_JSON) or a ValueError (not UTF-8). What it
// accepts is written back by the record writer and reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "omblen/json.hpp"
#include "omblen/web/json_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  omblen::web::Request request;
  request.body.assign(reinterpret_cast<const char*>(data), size);
  omblen::web::Response response;
  try {
    omblen::web::json_body(request, response);
  } catch (const omblen::web::HttpError& e) {
    if (e.status() != 400 || e.code() != "BAD_JSON") std::abort();
    return 0;
  } catch (const omblen::ValueError&) {
    return 0;
  }
  if (!request.media) std::abort();
  // The stored forms: pure ASCII; the record's (insertion order) reads back
  // equal, the sorted one of queue entries writes back the same text.
  const std::string compact = omblen::compact_json_str(*request.media);
  const std::string sorted = omblen::pretty_json_str(*request.media);
  for (const std::string* text : {&compact, &sorted})
    for (unsigned char c : *text)
      if (c < 0x20 || c > 0x7e) std::abort();
  if (omblen::loads(compact) != *request.media) std::abort();
  if (omblen::pretty_json_str(omblen::loads(sorted)) != sorted) std::abort();
  return 0;
}
