/*
 * Checks new passphrases, moves the key envelope to and from the platform, looks for data still in
 * the clear, and keeps the master key in the system credential store. A platform call returns
 * early on a transport error, then checks the status, then reads the body strictly, so its caller
 * gets a checked value or a worded error. store_device_key writes the credential as kid, colon and
 * key text; read_device_key matches the kid, and remembered_master_key decodes the text and checks
 * the key itself. The KDF costs are the one state held here, behind a mutex.
 */
#include "vault/vault_state.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/exchange_log.hpp"
#include "os/credentials.hpp"
#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"
#include "vault/sealed.hpp"
#include "base/text.hpp"

namespace orvel {

namespace {

constexpr const char* ACCOUNT_KEY_PATH = "/account/key";

struct CostSetting {
    std::mutex mutex;
    KdfCosts costs;
};

CostSetting& cost_setting() {
    static CostSetting setting;
    return setting;
}

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

// Overwrites a text that held key material before it is freed.

size_t count_scalar_values(std::string_view utf8) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so this counts characters,
    // not bytes: "é" is C3 A9, where C3 counts and A9 masks to 80 and does not, giving 1.
    return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

bool is_blank_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// The error of a non-2xx answer as the strict readers word it.
Error status_error(const HttpResponse& answer) {
    auto read = read_platform_json(answer);
    if (!read) return std::move(read).take_error();
    return fail(UNREADABLE_REPLY_PREFIX + std::string("statut ") + std::to_string(answer.status));
}

// Whether some workflow of the account still has a field in the clear (GET /workflows, a JSON
// array of records): its title, or its content when the record carries one as a text. The run
// that seals them looks at both fields, so the check looks at both too.
Result<bool> has_plain_workflow(const PlatformClient& platform, const std::string& token) {
    auto answer = TRY(send_platform(platform, {"GET", "/workflows", token, std::nullopt}));
    Json list = TRY(read_platform_json(answer));
    if (!list.is_array())
        return fail(UNREADABLE_REPLY_PREFIX + std::string("invalid type: ") + json_type_description(list) +
                    ", expected a sequence");
    // The flag is returned only after the loop: stopping at the first plain record would let a
    // malformed later one go unreported.
    bool plain = false;
    for (const Json& item : list) {
        if (!item.is_object())
            return fail(UNREADABLE_REPLY_PREFIX + std::string("invalid type: ") + json_type_description(item) +
                        ", expected struct WorkflowInfo");
        auto title = item.find("title");
        if (title == item.end()) return fail(UNREADABLE_REPLY_PREFIX + std::string("missing field `title`"));
        if (!title->is_string())
            return fail(UNREADABLE_REPLY_PREFIX + std::string("invalid type: ") + json_type_description(*title) +
                        ", expected a string");
        // A missing or non-text content does not count as plain, but an unsealed text content
        // does, even beside a sealed title.
        auto content = item.find("content");
        const bool plain_content =
            content != item.end() && content->is_string() && !is_sealed_value(content->get<std::string>());
        if (!is_sealed_value(title->get<std::string>()) || plain_content) plain = true;
    }
    return plain;
}

void write_vault_line(const std::string& message) {
    // One fwrite for the whole line keeps it in one piece when several threads write to stderr.
    std::string line = "[vault] " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void remember_on_this_workstation(const std::string& user, const SecretKey& master_key) {
    auto stored = store_device_key(user, master_key);
    if (!stored) {
        write_vault_line(stored.error() + KEYRING_FALLBACK_SUFFIX);
        return;
    }
    // Reached only after a successful write, so this entry is not made for a key the store
    // refused.
    record_local_storage("Clé du compte mémorisée sur ce poste", "Trousseau du système", "",
                         {StoredItem{"Trousseau du système (Trousseau macOS, Gestionnaire d'identifiants Windows, "
                                     "keyutils Linux)",
                                     "la clé de votre compte",
                                     "protégée par le système ; gardée après la déconnexion, effacée par « Oublier "
                                     "ce poste »"}});
}


KdfCosts vault_kdf_costs() {
    auto& setting = cost_setting();
    // The costs are copied out under the lock, so a derivation keeps its own figures if the
    // setting changes meanwhile.
    std::lock_guard lock(setting.mutex);
    return setting.costs;
}

void set_vault_kdf_costs_for_tests(KdfCosts costs) {
    auto& setting = cost_setting();
    std::lock_guard lock(setting.mutex);
    setting.costs = costs;
}

// ---- passphrases ------------------------------------------------------------------------------

Status validate_passphrase(std::string_view passphrase, std::string_view confirmation) {
    std::string trimmed = trim_unicode(passphrase);
    std::string confirmed = trim_unicode(confirmation);
    // The verdict is kept in a variable instead of returned at once, so that each outcome passes
    // through both wipes below. Nine characters between spaces trim to 9 and fail the length test,
    // even when the confirmation matches.
    Status verdict;
    if (count_scalar_values(trimmed) < MIN_PASSPHRASE_CHARS)
        verdict = fail("La phrase secrète doit faire au moins " + std::to_string(MIN_PASSPHRASE_CHARS) +
                       " caractères (une courte phrase facile à retenir).");
    else if (trimmed != confirmed)
        verdict = fail(PASSPHRASE_MISMATCH);
    wipe(trimmed);
    wipe(confirmed);
    return verdict;
}

// ---- the envelope on the platform ---------------------------------------------------------------

Result<std::optional<Envelope>> fetch_envelope(const PlatformClient& platform, const std::string& token) {
    auto answer = TRY(send_platform(platform, {"GET", ACCOUNT_KEY_PATH, token, std::nullopt}));
    // Tested before the general status check, which would turn the 404 of an account without an
    // envelope into an error.
    if (answer.status == 404) return std::optional<Envelope>{};
    if (!is_success(answer.status)) return status_error(answer);
    auto envelope = parse_key_response(answer.body);
    if (!envelope) return fail(UNREADABLE_REPLY_PREFIX + envelope.error());
    return std::optional<Envelope>{std::move(*envelope)};
}

Status upload_envelope(const PlatformClient& platform, const std::string& token, const Envelope& envelope,
                       bool replace) {
    PlatformRoute route{replace ? "PUT" : "POST", ACCOUNT_KEY_PATH, token, envelope_upload_body(envelope)};
    auto answer = TRY(send_platform(platform, route));
    if (!is_success(answer.status)) {
        auto checked = check_response(answer);
        if (!checked) return std::move(checked).take_error();
        return fail(UNREADABLE_REPLY_PREFIX + std::string("statut ") + std::to_string(answer.status));
    }
    // The key store answers nothing or a JSON object; a page that a proxy or a portal served
    // instead (HTML with 200) means the envelope was never saved.
    if (is_blank_ascii(answer.body)) return {};
    // Blank bodies have already returned: an empty text is not valid JSON and would fail this
    // parse.
    auto body = parse_json_strict(answer.body);
    if (!body) return fail(UNREADABLE_REPLY_PREFIX + body.error());
    if (!body->is_object())
        return fail(UNREADABLE_REPLY_PREFIX + std::string("invalid type: ") + json_type_description(*body) +
                    ", expected a map");
    return {};
}

Result<bool> scan_unencrypted_data(const PlatformClient& platform, const std::string& token) {
    auto sessions = TRY(fetch_all_sessions(platform, token));
    bool plain_project = std::any_of(sessions.begin(), sessions.end(),
                                     [](const SessionInfo& s) { return parse_storage_mode(s.storage) == StorageMode::Plain; });
    // Fetched even when a plain project was found, so a failure of this request is reported as an
    // error and not hidden behind a true result.
    bool plain_workflow = TRY(has_plain_workflow(platform, token));
    return plain_project || plain_workflow;
}

// ---- the device key -------------------------------------------------------------------------------

std::optional<SecretBytes> read_device_key(const std::string& user, std::string_view kid) {
    auto stored = os::credentials().read(DEVICE_KEY_SERVICE, user);
    if (!stored || !stored->has_value()) return std::nullopt;
    std::string& secret = **stored;
    std::optional<SecretBytes> key_text;
    auto colon = secret.find(':');
    // For kid "ab12" and secret "ab12:XYZ", the colon is at 4, the first four characters match and
    // the text from position 5, "XYZ", is kept. The views look into secret, so it is wiped only
    // afterwards.
    if (colon != std::string::npos && std::string_view(secret).substr(0, colon) == kid)
        key_text.emplace(as_bytes(std::string_view(secret).substr(colon + 1)));
    wipe(secret);
    return key_text;
}

std::optional<SecretKey> remembered_master_key(const std::string& user, std::string_view kid) {
    auto text = read_device_key(user, kid);
    if (!text) return std::nullopt;
    auto key = decode_key_bytes(text->text());
    // The kid before the colon is only a label; recomputing key_id from the decoded bytes ties the
    // key itself to the envelope.
    if (!key || key_id(*key) != kid) return std::nullopt;
    return std::move(*key);
}

Status store_device_key(const std::string& user, const SecretKey& master_key) {
    auto& store = os::credentials();
    // Opening the entry: a store that cannot even be asked is unavailable, not a refusal.
    auto existing = store.read(DEVICE_KEY_SERVICE, user);
    if (!existing) return fail(KEYRING_UNAVAILABLE);
    // The earlier value was read just to probe the store, yet it may hold key text, so it is wiped
    // too.
    if (existing->has_value()) wipe(**existing);

    std::string kid = key_id(master_key);
    SecretBytes text = key_text(master_key);
    std::string secret;
    secret.reserve(kid.size() + 1 + text.size());  // no reallocation: one buffer to wipe
    secret.append(kid).append(1, ':').append(text.text());
    auto written = store.write(DEVICE_KEY_SERVICE, user, secret);
    // Wiped before the result is examined, so a refused write leaves no readable copy in this
    // buffer either.
    wipe(secret);
    if (!written) return fail(KEYRING_ERROR_PREFIX + written.error());
    return {};
}

void delete_device_key(const std::string& user) { (void)os::credentials().remove(DEVICE_KEY_SERVICE, user); }

}  // namespace orvel
