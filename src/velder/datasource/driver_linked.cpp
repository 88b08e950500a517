// The PostgreSQL driver linked into the program (the velder_postgres archive,
// which worker services link together with libpqxx and libpq).
#include "omblen/errors.hpp"
#include "velder/datasource/driver.hpp"
#include "velder/datasource/engine.hpp"

namespace velder::datasource {

bool relational_layer_available() noexcept { return true; }

const driver::Driver& driver::process_driver() {
  static const Driver* const DRIVER = velder_postgres_driver(&host());
  if (DRIVER == nullptr) throw omblen::RuntimeError(DATABASE_STORAGE_UNAVAILABLE);
  return *DRIVER;
}

}  // namespace velder::datasource
