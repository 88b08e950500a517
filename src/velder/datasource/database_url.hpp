// The postgresql:// URLs of the system, read into the keyword/value parameters
// that libpq connects with, so that no URL text reaches libpq itself.
//
//   postgresql://[user[:password]@]host[:port][,host[:port]...][/dbname][?query]
//
// The scheme may also be "postgres". User, password, host and database are
// percent-decoded. The query is form-encoded ("+" is a blank, then
// percent-decoding); each of its pairs is a libpq keyword and its value, so
// "options=-c+lock_timeout%3D5s" becomes the keyword options with the value
// "-c lock_timeout=5s". A keyword given twice keeps its last value; one given
// in the query wins over the same one from the URL's other parts, as with
// libpq's own URLs. A fragment is ignored.
//
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velder::datasource {

// libpq keywords and values in the order they were found, each keyword once.
using ConnectionParams = std::vector<std::pair<std::string, std::string>>;

// Throws omblen::ValueError naming the URL (its password masked) and the
// reason for another scheme, a port that is not a number from 1 to 65535, a bad
// percent-escape, a query pair without "=", or a decoded NUL.
ConnectionParams parse_database_url(const std::string& url);

// The URL with the password, if it carries one, replaced by "***"; every other
// character unchanged. Use it wherever a URL is shown.
std::string mask_password(const std::string& url);

// The URL check of the layer: text that is a URL with a scheme and a host
// (omblen::validator::url). Otherwise the validation omblen::ValueError as
// the validator reports it, with the URL's password masked (and without the
// validator's own error attached, which would show it). A URL naming several
// hosts is checked as one such URL per host.
void check_database_url(const std::string& url);

// `text` with every occurrence of `url` replaced by mask_password(url), for
// messages that may have quoted the URL.
std::string redact_url(std::string text, const std::string& url);

}  // namespace velder::datasource
