#pragma once
// `ostrel import` into a domain kept in PostgreSQL, streamed: the document is read from its
// file twice, piece by piece (json_stream.h), once to sort its elements (import_plan.h) and
// check them against the domain, once to load the accepted records in one transaction
// (PostgresBulkLoad). Neither the document nor its rows are ever held whole, so a domain of a
// million users moves in with the memory of a few batches and the plan's keys. On a terminal
// both passes show their progress on standard error.
//
// Fields the domain holds already are refused here (the load appends); replacing them
// (--force) and a document read from standard input go through the command's in-memory path.

#include <ostream>
#include <string>

#include "cli.h"
#include "import_plan.h"

namespace ostrel::cli {

// Imports the file into the PostgreSQL domain of ctx (options.pg, options.domain); returns the
// plan's counts (plan.accepted records were stored). Refuses bad elements unless skipBad, as
// the command does. progress: where to show progress, or null.
ImportPlan importIntoPostgres(Context& ctx, const std::string& path, bool skipBad, std::ostream* progress);

// The refusal of a document with bad elements, shared with the in-memory path.
void refuseBadElements(const ImportPlan& plan, const std::string& path, bool skipBad);

}  // namespace ostrel::cli
