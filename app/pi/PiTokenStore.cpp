/*
 * Keeps the bearer token as one Secret Service item, found by a service and account attribute
 * pair, through libsecret's synchronous calls. Each operation opens its own service connection.
 * load and remove search without unlocking and pass over locked items, while save writes into the
 * default collection only when it is unlocked, replacing any matching item. The small deleter
 * types tie each GObject, GList, hash table and SecretValue result to a unique_ptr so every exit
 * path releases it, and GErrorHolder frees whatever error a call fills in.
 */
#include "app/pi/PiTokenStore.h"

#include <libsecret/secret.h>

#include <memory>

#include "common/Utf8.h"

namespace ferrowave {

namespace {

// Generic items keyed by service and account, the form other Secret Service tools read too
// (secret-tool lookup service … account …).
const SecretSchema* tokenSchema() {
    // The attribute list ends with a null name, which libsecret reads as its terminator; the
    // trailing zero and nulls fill the schema's reserved members.
    static const SecretSchema schema = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// Owns the GError a libsecret call may set; message() gives "unknown" when a call failed without
// setting one.
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error != nullptr) g_error_free(error);
    }
    std::string message() const { return error != nullptr && error->message != nullptr ? error->message : "unknown"; }
};

// Tolerates null because the lookups and the create call below return null on failure.
struct ObjectDeleter {
    void operator()(gpointer p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, ObjectDeleter>;

struct AttributesDeleter {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, AttributesDeleter>;

struct ItemListDeleter {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListDeleter>;

struct ValueDeleter {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// The vararg list must end with nullptr; the hash table is released when the Attributes pointer
// goes out of scope.
Attributes attributes(const std::string& service, const std::string& account) {
    return Attributes(
        secret_attributes_build(tokenSchema(), "service", service.c_str(), "account", account.c_str(), nullptr));
}

// The Secret Service connection, or nothing when there is no session bus or no service on it.
GObjectPtr<SecretService> service(SecretServiceFlags flags) {
    // The error is discarded: a failure shows only as a null connection, which callers treat as no
    // keyring.
    GErrorHolder err;
    return GObjectPtr<SecretService>(secret_service_get_sync(flags, nullptr, &err.error));
}

// Matching items, never unlocking anything (unlocking is what would prompt).
ItemList search(SecretService* svc, const std::string& serviceName, const std::string& account, int flags) {
    // A failed search leaves a null list, which the callers' loops walk as empty.
    GErrorHolder err;
    auto attrs = attributes(serviceName, account);
    return ItemList(secret_service_search_sync(svc, tokenSchema(), attrs.get(), static_cast<SecretSearchFlags>(flags),
                                               nullptr, &err.error));
}

}  // namespace

// Returns the first matching item that is unlocked and has a readable value;
// SECRET_SEARCH_LOAD_SECRETS asks for values with the search, so nothing here triggers an unlock.
std::optional<std::string> SecretServicePiTokenStore::load() {
    auto svc = service(SECRET_SERVICE_OPEN_SESSION);
    if (!svc) return std::nullopt;
    auto items = search(svc.get(), service_, account_, SECRET_SEARCH_LOAD_SECRETS);
    for (GList* l = items.get(); l != nullptr; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) continue;
        std::unique_ptr<SecretValue, ValueDeleter> value(secret_item_get_secret(item));
        if (!value) continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        if (bytes == nullptr) continue;
        std::string token(bytes, length);
        // The first readable value ends the search even when it is not valid UTF-8, in which case
        // no token is returned and later items are not tried.
        if (!isValidUtf8(token)) return std::nullopt;
        return token;
    }
    return std::nullopt;
}

void SecretServicePiTokenStore::save(const std::string& token) {
    // LOAD_COLLECTIONS is added so the default collection and its locked state can be looked up.
    auto svc = service(static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS));
    if (!svc) throw PiTokenStoreError("no Secret Service is available");
    GErrorHolder aliasError;
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        svc.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &aliasError.error));
    if (!collection) throw PiTokenStoreError("no default keyring: " + aliasError.message());
    // Writing into a locked keyring would make the service ask for its password.
    if (secret_collection_get_locked(collection.get())) throw PiTokenStoreError("the default keyring is locked");
    auto attrs = attributes(service_, account_);
    std::unique_ptr<SecretValue, ValueDeleter> value(secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain"));
    GErrorHolder createError;
    // SECRET_ITEM_CREATE_REPLACE overwrites an item with the same attributes instead of adding
    // another beside it.
    GObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), tokenSchema(), attrs.get(), "WLAN Pi bearer token",
                                                        value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr,
                                                        &createError.error));
    // A null item is the only failure sign; the error text goes into the exception.
    if (!item) throw PiTokenStoreError("could not store the token: " + createError.message());
}

// Deletes every unlocked matching item; locked items and delete errors are passed over silently,
// as the interface promises no report.
void SecretServicePiTokenStore::remove() {
    auto svc = service(SECRET_SERVICE_OPEN_SESSION);
    if (!svc) return;
    // SECRET_SEARCH_ALL returns every match, not just the first, so duplicates are removed too.
    auto items = search(svc.get(), service_, account_, SECRET_SEARCH_ALL);
    for (GList* l = items.get(); l != nullptr; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) continue;
        GErrorHolder err;
        secret_item_delete_sync(item, nullptr, &err.error);
    }
}

}  // namespace ferrowave
