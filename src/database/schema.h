#pragma once

#include <string_view>

#include "core/result.h"
#include "database/sqlite.h"

namespace moxu::database {

// The tables, indexes and fixed db_metadata rows of "moxu.db". Every statement only creates
// what is missing, so the script runs at every open.
extern const std::string_view kSchemaScript;

// The two usage-counter tables, created by their own batch at persistence start-up.
extern const std::string_view kAnalyticsTablesScript;

// Adds clipboard_history.protected to databases made before the column existed; true when it
// was added. A failure of the column query comes back without context.
Result<bool> migrate_protected_column(Connection& conn);

// Runs kAnalyticsTablesScript.
Status create_analytics_tables(Connection& conn);

}  // namespace moxu::database
