// PostgresStore: the store as PostgreSQL tables (workflow, jobspec, raw,
// idempotency_key) at the URL of the store.* keys, made by `tarvo-admin db
// init`.
#pragma once

#include "tarvo/util/backend/registry.hpp"

namespace tarvo::util::backend {

inline constexpr const char* POSTGRES_STORE = "PostgresStore";

const StoreBackend& postgres_store();

}  // namespace tarvo::util::backend
