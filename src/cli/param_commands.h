#pragma once
// The local parameter commands: named parameters kept in the agent's
// private local database (set-param, get-param, ...) and in its public one
// (the same words with "public").
//
// Writes go through the database layer, which binds every name and value
// as an SQL parameter. A write on a database file that does not exist
// fails naming the file; reads of it answer as for an empty database.

#include "cli/kavo_get_app.h"

namespace kavo {

// set-param <name> <value>: stores the value (a Python literal such as
// ['a','b'] turned into JSON; any other text that is no valid JSON stored
// as a JSON string). Fewer than two arguments: a usage line and
// ecBadCommandLine.
void CmdSetParam(KavoGetApp& app);
void CmdSetPublicParam(KavoGetApp& app);
// delete-param <name>: prints the number of rows deleted.
void CmdDeleteParam(KavoGetApp& app);
void CmdDeletePublicParam(KavoGetApp& app);
// get-param <name>: "result" is the value; a missing parameter prints
// "Unknown parameter" and ends with ecParamUnkown. get-public-param also
// sets "name".
void CmdGetParam(KavoGetApp& app);
void CmdGetPublicParam(KavoGetApp& app);
// get-params <pattern>...: "result" maps every matching name ("*" as
// wildcard) to its value.
void CmdGetParams(KavoGetApp& app);
void CmdGetPublicParams(KavoGetApp& app);
// get-param-list [<part>]: "result" is the sorted names that contain the
// part (every name without it).
void CmdGetParamList(KavoGetApp& app);
void CmdGetPublicParamList(KavoGetApp& app);
// dumpdb: "result" holds every table of the database as its rows.
void CmdDumpDb(KavoGetApp& app);
void CmdDumpPublicDb(KavoGetApp& app);

}  // namespace kavo
