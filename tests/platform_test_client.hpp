#pragma once
// Clients for the fake platform: the workstation identity and the test CA from its PKI, read
// from the files it wrote, with time-outs short enough for tests.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "os/atomic_file.hpp"
#include "fake_platform.hpp"
#include "platform/platform_client.hpp"

namespace orvel::testing_support {

inline HttpTimeouts short_timeouts(std::chrono::milliseconds request = std::chrono::milliseconds(5000)) {
    HttpTimeouts t;
    t.request = request;
    t.connect = std::chrono::milliseconds(2000);
    return t;
}

// A client that presents the PKI's client certificate (when `with_identity`) and trusts its CA.
inline std::shared_ptr<const HttpClient> client_for(const test_peers::FakePlatform& platform,
                                                    bool with_identity = true,
                                                    HttpTimeouts timeouts = short_timeouts()) {
    HttpClientOptions options;
    options.timeouts = timeouts;
    if (with_identity)
        options.identity_pem = read_whole_file(platform.client_cert_path()).value_or("") +
                               read_whole_file(platform.client_key_path()).value_or("");
    options.extra_roots_pem = read_whole_file(platform.ca_pem_path()).value_or("");
    auto client = HttpClient::create(std::move(options));
    return client.ok() ? *client : nullptr;
}

inline PlatformClient platform_client_for(const test_peers::FakePlatform& platform,
                                          HttpTimeouts timeouts = short_timeouts()) {
    return PlatformClient{platform.base_url(), client_for(platform, true, timeouts)};
}

// A suite whose tests share one fake platform, started before the first test and stopped after
// the last (each suite starts its own).
class SharedPlatformTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = test_peers::FakePlatform::start();
        ASSERT_TRUE(started) << started.error();
        platform_ = std::move(*started).release();
    }
    static void TearDownTestSuite() {
        delete platform_;
        platform_ = nullptr;
    }
    inline static test_peers::FakePlatform* platform_ = nullptr;
};

}  // namespace orvel::testing_support
