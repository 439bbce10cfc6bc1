#pragma once
// The system credential store: one generic secret per (service, user name).
// Linux: libsecret (Secret Service). Tests install the in-memory store.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace orvel::os {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The secret, nothing when no entry exists, or an error text when the store cannot answer.
    virtual Result<std::optional<std::string>> read(const std::string& service, const std::string& user) = 0;
    virtual Status write(const std::string& service, const std::string& user, const std::string& secret) = 0;
    // Deleting an entry that does not exist succeeds.
    virtual Status remove(const std::string& service, const std::string& user) = 0;
};

// Every call to the Secret Service gives up after `answer_timeout` (5 s by default): a service
// that owns the bus name but never answers would otherwise hold the caller for 50 s.
std::unique_ptr<CredentialStore> make_secret_service_store();
std::unique_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds answer_timeout);
std::unique_ptr<CredentialStore> make_memory_credential_store();

// The store chosen at start-up (the Secret Service unless replaced).
CredentialStore& credentials();
void set_credentials(std::unique_ptr<CredentialStore> store);

}  // namespace orvel::os
