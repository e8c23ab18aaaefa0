// The command line's server commands: create, read, vread, update, delete,
// patch, search, history, capabilities, transaction, batch, operation.
// Single-threaded program: nothing here is shared between threads.
#pragma once

#include <string>

#include "mvfhir_cli.h"

namespace mvcli {

bool IsServerCommand(const std::string& ACommand);
// Runs the command against the options' server; the exit status.
int Interact(const Options& AOptions);

}  // namespace mvcli
