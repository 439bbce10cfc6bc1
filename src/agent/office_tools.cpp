/*
 * Wraps the office client in two callbacks that capture nothing: one forwards reads with the
 * cancel flag, the other hands writes to build_write_request without one.
 */
#include "agent/office_tools.hpp"

#include "documents/office_requests.hpp"

namespace orvel {

OfficeReader worker_office_reader() {
    return [](const OfficeClient& office, const Json& arguments, const std::string& base_url, const std::string& token,
              const CancelFlag& cancel) { return office.read(arguments, base_url, token, cancel); };
}

OfficeWriter worker_office_writer() {
    return [](const OfficeClient& office, const Json& arguments) { return build_write_request(office, arguments); };
}

}  // namespace orvel
