#pragma once
// The office tools' backends that run the worker script: read_office_file, write_office_file and
// the office files of read_files_batch reach the project's documents through these.
#include "agent/batch_reader.hpp"

namespace orvel {

// OfficeClient::read with the call's arguments, the platform's address, the login token and the
// turn's cancel flag.
OfficeReader worker_office_reader();
// build_write_request with the call's arguments (run only after the write was approved).
OfficeWriter worker_office_writer();

}  // namespace orvel
