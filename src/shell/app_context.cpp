#include "shell/app_context.hpp"

namespace orvel {

#ifndef ORVEL_UPDATE_HOST
#define ORVEL_UPDATE_HOST "mises-a-jour.orvel.example"
#endif

AppContext build_app_context() {
    AppContext context;
    context.update_endpoint = std::string("https://") + ORVEL_UPDATE_HOST + "/downloads/update/latest.json";
    return context;
}

}  // namespace orvel
