#include "shell/app_context.hpp"

namespace orvel {

// Build settings (CMake: ORVEL_UPDATE_HOST, ORVEL_UPDATE_PUBLIC_KEY, ORVEL_UPDATE_CA_FILE). A
// release build sets the public key of its signing key; without one no update is ever kept.
#ifndef ORVEL_UPDATE_HOST
#define ORVEL_UPDATE_HOST "mises-a-jour.orvel.example"
#endif
#ifndef ORVEL_UPDATE_PUBLIC_KEY
#define ORVEL_UPDATE_PUBLIC_KEY ""
#endif
#ifndef ORVEL_UPDATE_CA_FILE
#define ORVEL_UPDATE_CA_FILE ""
#endif

AppContext build_app_context() {
    AppContext context;
    context.update_endpoint = std::string("https://") + ORVEL_UPDATE_HOST + "/downloads/update/latest.json";
    context.update_public_key = ORVEL_UPDATE_PUBLIC_KEY;
    context.update_ca_file = ORVEL_UPDATE_CA_FILE;
    return context;
}

}  // namespace orvel
