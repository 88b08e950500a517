// Settings of the data-source library: the database URLs.
//
// Both URLs are PostgreSQL connection URLs
// (postgresql://user[:password]@host:port/database). Neither carries a built-in
// password: each defaults to DEFAULT_DB_URL, a test database on the local host,
// and the site's own value comes from the environment:
//   TARVO_DB_URL        replaces get_db_url()
//   TARVO_TEST_DB_URL   replaces get_test_db_url()
// A variable that is unset or empty leaves the default. Credentials belong in
// these variables (or in the PostgreSQL password file, which libpq reads for a
// URL without a password), never in the code.
//
// The environment is read on every call; both functions are thread-safe as
// long as nothing changes the environment at the same time.
#pragma once

#include <string>
#include <string_view>

namespace velder {

inline constexpr std::string_view DEFAULT_DB_URL = "postgresql://velder@localhost:5432/velder_test";

// The URL the relational layer uses when an operation is given none.
std::string get_db_url();
// The URL of the database used for tests.
std::string get_test_db_url();

}  // namespace velder
