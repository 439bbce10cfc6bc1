#pragma once
// The static application context: identity, the one window, icons, the update settings.
// Fixed at build time; built once at start-up on a thread of its own.
#include <string>
#include <vector>

namespace orvel {

struct WindowSettings {
    std::string label = "main";
    std::string url = "index.html";
    std::string title = "orvel-desktopapp";
    int width = 800;
    int height = 600;
};

struct AppContext {
    std::string product_name = "ORVEL";
    std::string version = "0.0.62";
    std::string identifier = "com.pelmar.orvel-desktopapp";
    WindowSettings window;
    std::vector<std::string> icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"};
    std::string update_endpoint;  // https://<update host>/downloads/update/latest.json
    std::string update_public_key;  // base64 of the raw Ed25519 key that signs the packages
    std::string update_ca_file;     // a test build's CA for its local update server; empty: system roots
};

AppContext build_app_context();

}  // namespace orvel
