#include "platform/data_protection.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "core/wiped.h"

namespace moxu::platform {
namespace fs = std::filesystem;

namespace {

// Blob layout: "MXDP", a version byte, a 96-bit nonce, the ciphertext and the 128-bit GCM tag.
// The five header bytes are authenticated too, so a blob cannot be passed off as another version.
constexpr std::array<std::uint8_t, 5> kHeader = {'M', 'X', 'D', 'P', 1};
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;

constexpr const char* kPurpose = "database-key-wrapping";
constexpr const char* kItemLabel = "Moxu Notes Tray data protection key";

using WrappingKey = WipedKey<kKeySize>;

// The hexadecimal text is what both stores hold; it never leaves this file.
using SecretText = WipedText;

SecretText to_hex(const WrappingKey& key) {
    static constexpr char digits[] = "0123456789abcdef";
    SecretText out;
    out->reserve(kKeySize * 2);
    for (auto b : *key) {
        out->push_back(digits[b >> 4]);
        out->push_back(digits[b & 0x0f]);
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<WrappingKey> from_hex(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    if (text.size() != kKeySize * 2) return std::nullopt;
    WrappingKey key;
    for (std::size_t i = 0; i < kKeySize; ++i) {
        int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        (*key)[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return key;
}

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

Result<std::vector<std::uint8_t>> seal(const WrappingKey& key, std::span<const std::uint8_t> plain) {
    std::vector<std::uint8_t> out(kHeader.size() + kNonceSize + plain.size() + kTagSize);
    std::memcpy(out.data(), kHeader.data(), kHeader.size());
    std::uint8_t* nonce = out.data() + kHeader.size();
    std::uint8_t* body = nonce + kNonceSize;
    if (RAND_bytes(nonce, kNonceSize) != 1) return fail("No random bytes for the protection nonce");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, kHeader.data(), kHeader.size()) == 1 &&
              EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) == 1;
    if (!ok) return fail("AES-256-GCM encryption failed");
    return out;
}

bool has_blob_shape(std::span<const std::uint8_t> blob) {
    return blob.size() >= kHeader.size() + kNonceSize + kTagSize &&
           std::memcmp(blob.data(), kHeader.data(), kHeader.size()) == 0;
}

std::optional<std::vector<std::uint8_t>> open_blob(const WrappingKey& key, std::span<const std::uint8_t> blob) {
    // What does not authenticate is wiped on the way out; what does goes to the caller.
    const std::uint8_t* nonce = blob.data() + kHeader.size();
    const std::uint8_t* body = nonce + kNonceSize;
    std::size_t body_size = blob.size() - kHeader.size() - kNonceSize - kTagSize;
    std::array<std::uint8_t, kTagSize> tag;
    std::memcpy(tag.data(), body + body_size, kTagSize);
    WipedBytes out{std::vector<std::uint8_t>(body_size)};
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, kHeader.data(), kHeader.size()) == 1 &&
              EVP_DecryptUpdate(ctx.get(), out->data(), &len, body, static_cast<int>(body_size)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out->data() + len, &len) == 1;
    if (!ok) return std::nullopt;
    return std::move(*out);
}

// --- Secret Service -----------------------------------------------------------------------

const SecretSchema* wrapping_key_schema() {
    static const SecretSchema schema = {
        "io.moxu.NotesTray.DataProtection",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &schema;
}

struct GObjectUnref {
    void operator()(gpointer p) const { if (p) g_object_unref(p); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() { if (error) g_error_free(error); }
    std::string message() const { return error && error->message ? error->message : "unknown error"; }
};

struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

std::unique_ptr<GHashTable, HashTableUnref> wrapping_key_attributes() {
    std::unique_ptr<GHashTable, HashTableUnref> attrs(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attrs.get(), const_cast<char*>("purpose"), const_cast<char*>(kPurpose));
    return attrs;
}

// A fresh (not process-shared) proxy, so a Secret Service that appears or goes away between
// two calls is seen as it is now.
Result<GPtr<SecretService>> open_secret_service() {
    GErrorHolder err;
    auto* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr,
                                             &err.error);
    if (service == nullptr) return fail("No Secret Service on the session bus: " + err.message());
    return GPtr<SecretService>(service);
}

struct StoredKeys {
    // Every readable key the service holds for us (normally one; a second one may have been
    // stored beside a key in a locked collection).
    std::vector<WrappingKey> keys;
    // Our items in locked collections: their keys can be read only after an unlock.
    std::vector<GPtr<SecretItem>> locked;
};

StoredKeys lookup_in_secret_service(SecretService* service) {
    GErrorHolder err;
    auto attrs = wrapping_key_attributes();
    GList* items = secret_service_search_sync(service, wrapping_key_schema(), attrs.get(),
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                                             SECRET_SEARCH_LOAD_SECRETS),
                                              nullptr, &err.error);
    StoredKeys found;
    if (err.error) {
        LOG_WARN("Secret Service search failed: {}", err.message());
        return found;
    }
    for (GList* it = items; it != nullptr; it = it->next) {
        auto* item = static_cast<SecretItem*>(it->data);
        SecretValue* value = secret_item_get_secret(item);
        if (value == nullptr) {
            if (secret_item_get_locked(item)) found.locked.emplace_back(SECRET_ITEM(g_object_ref(item)));
            continue;
        }
        gsize size = 0;
        const gchar* data = secret_value_get(value, &size);
        if (data != nullptr) {
            if (auto key = from_hex(std::string_view(data, size))) found.keys.push_back(std::move(*key));
        }
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return found;
}

// Asks the Secret Service to unlock the collections of `items`; it shows its own prompt (the
// desktop's keyring dialog), as password managers do. Then reads the keys again.
Result<std::vector<WrappingKey>> unlock_and_lookup(SecretService* service, const std::vector<GPtr<SecretItem>>& items) {
    LOG_INFO("🔒 {} — asking the Secret Service to unlock it", kKeyringLocked);
    GList* objects = nullptr;
    for (const auto& item : items) objects = g_list_append(objects, item.get());
    GList* unlocked = nullptr;
    GErrorHolder err;
    const gint count = secret_service_unlock_sync(service, objects, nullptr, &unlocked, &err.error);
    g_list_free(objects);
    g_list_free_full(unlocked, g_object_unref);
    if (count < 0 || err.error)
        return fail(std::string(kKeyringLocked) + " and could not be unlocked: " + err.message());
    if (count == 0) {
        // The service tells a refusal and a prompt it could not show apart only in its own log.
        return fail(std::string(kKeyringLocked) +
                    " and was not unlocked: the unlock prompt was dismissed or could not be shown");
    }
    LOG_INFO("🔓 Keyring unlocked");
    return lookup_in_secret_service(service).keys;
}

// Stores only into an unlocked default collection; anything else would need a prompt.
Status store_in_secret_service(SecretService* service, const WrappingKey& key) {
    GErrorHolder err;
    GPtr<SecretCollection> collection(
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                         &err.error));
    if (!collection) {
        return fail(err.error ? "Secret Service has no default collection: " + err.message()
                              : std::string("Secret Service has no default collection"));
    }
    if (secret_collection_get_locked(collection.get())) return fail("Secret Service default collection is locked");
    SecretText hex = to_hex(key);
    SecretValue* value = secret_value_new(hex->data(), static_cast<gssize>(hex->size()), "text/plain");
    auto attrs = wrapping_key_attributes();
    gboolean stored = secret_service_store_sync(service, wrapping_key_schema(), attrs.get(),
                                                SECRET_COLLECTION_DEFAULT, kItemLabel, value, nullptr, &err.error);
    secret_value_unref(value);
    if (!stored) return fail("Secret Service did not store the key: " + err.message());
    return ok();
}

// --- fallback file --------------------------------------------------------------------------

using Fd = UniqueFd;

Result<std::optional<WrappingKey>> read_key_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) {
        if (errno == ENOENT) return std::optional<WrappingKey>();
        return Error(os_error(errno)).context("Failed to read " + path.string());
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file");
    SecretText content;
    content->resize(256);
    ssize_t n = ::read(fd.fd, content->data(), content->size());
    if (n < 0) return Error(os_error(errno)).context("Failed to read " + path.string());
    content->resize(static_cast<std::size_t>(n));
    auto key = from_hex(*content);
    if (!key) return fail(path.string() + " does not hold a data protection key");
    return key;
}

Status sync_folder(const fs::path& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0 || ::fsync(dir.fd) != 0) return os_error(errno);
    return ok();
}

// Written beside its final name and linked into place, so a reader never sees half a key and
// a key another process stored first is never replaced.
Result<WrappingKey> create_key_file(const fs::path& path, WrappingKey key) {
    std::error_code ec;
    fs::path folder = path.parent_path();
    if (!fs::exists(folder, ec)) {
        if (auto made = create_private_folders(folder); !made)
            return std::move(made).error().context("Failed to create " + folder.string());
    }
    fs::path temp = path;
    temp += ".tmp." + std::to_string(::getpid());
    ::unlink(temp.c_str());
    {
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.fd < 0) return Error(os_error(errno)).context("Failed to write " + temp.string());
        SecretText hex = to_hex(key);
        if (::write(fd.fd, hex->data(), hex->size()) != static_cast<ssize_t>(hex->size()) ||
            ::fsync(fd.fd) != 0) {
            int e = errno;
            ::unlink(temp.c_str());
            return Error(os_error(e)).context("Failed to write " + temp.string());
        }
    }
    if (::link(temp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        if (e != EEXIST) return Error(os_error(e)).context("Failed to write " + path.string());
        MOXU_TRY_ASSIGN(auto existing, read_key_file(path));
        if (!existing) return fail(path.string() + " vanished while it was being created");
        return std::move(*existing);
    }
    ::unlink(temp.c_str());
    (void)sync_folder(folder);
    return key;
}

class UserDataProtection final : public DataProtection {
public:
    explicit UserDataProtection(UserDataProtectionOptions options)
        : options_(std::move(options)), key_file_(options_.fallback_folder / kWrappingKeyFileName) {}

    Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) override {
        std::lock_guard lock(mutex_);
        MOXU_TRY_ASSIGN(WrappingKey key, key_for_protect());
        return seal(key, plain);
    }

    Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob) override {
        std::lock_guard lock(mutex_);
        if (!has_blob_shape(blob)) return fail("Protected data is not in a known format");
        StoredKeys stored;
        auto service = service_if_reachable();
        if (service) stored = lookup_in_secret_service(service->get());
        std::vector<WrappingKey> candidates = std::move(stored.keys);
        auto from_file = read_key_file(key_file_);
        if (!from_file) return std::move(from_file).error();
        if (*from_file) {
            warn_file_only();
            candidates.push_back(std::move(**from_file));
        }
        for (const auto& key : candidates) {
            if (auto plain = open_blob(key, blob)) return std::move(*plain);
        }
        // Only a key nothing readable could replace is worth a question to the user.
        if (service && !stored.locked.empty()) {
            MOXU_TRY_ASSIGN(auto unlocked, unlock_and_lookup(service->get(), stored.locked));
            for (const auto& key : unlocked) {
                if (auto plain = open_blob(key, blob)) return std::move(*plain);
            }
        }
        if (candidates.empty()) return fail("This user has no data protection key");
        return fail("Protected data does not open with this user's data protection key");
    }

private:
    std::optional<GPtr<SecretService>> service_if_reachable() {
        if (!options_.use_secret_service) return std::nullopt;
        auto service = open_secret_service();
        if (!service) {
            LOG_DEBUG("{}", service.error().message());
            return std::nullopt;
        }
        return std::move(*service);
    }

    // The Secret Service's key first; then a key file left from a run without one (its blobs
    // must keep opening); a new key goes where it is best kept at this moment.
    Result<WrappingKey> key_for_protect() {
        auto service = service_if_reachable();
        if (service) {
            auto stored = lookup_in_secret_service(service->get());
            if (!stored.keys.empty()) return std::move(stored.keys.front());
            // The key is there but locked away: a new one beside it would split the user's data
            // between two keys.
            if (!stored.locked.empty()) {
                MOXU_TRY_ASSIGN(auto unlocked, unlock_and_lookup(service->get(), stored.locked));
                if (!unlocked.empty()) return std::move(unlocked.front());
            }
        }
        MOXU_TRY_ASSIGN(auto from_file, read_key_file(key_file_));
        if (from_file) {
            warn_file_only();
            return std::move(*from_file);
        }
        WrappingKey fresh;
        if (RAND_bytes(fresh->data(), fresh->size()) != 1) return fail("No random bytes for a new key");
        if (service) {
            auto stored = store_in_secret_service(service->get(), fresh);
            if (stored) {
                LOG_INFO("Data protection key stored in the Secret Service");
                return fresh;
            }
            LOG_WARN("{}", stored.error().message());
        }
        MOXU_TRY_ASSIGN(WrappingKey kept, create_key_file(key_file_, std::move(fresh)));
        warn_file_only();
        return kept;
    }

    void warn_file_only() {
        if (warned_file_only_) return;
        warned_file_only_ = true;
        LOG_WARN("No Secret Service holds the data protection key; it is kept in {} and protected by file "
                 "permissions only",
                 key_file_.string());
    }

    UserDataProtectionOptions options_;
    fs::path key_file_;
    std::mutex mutex_;
    bool warned_file_only_ = false;
};

}  // namespace

std::shared_ptr<DataProtection> user_data_protection(UserDataProtectionOptions options) {
    return std::make_shared<UserDataProtection>(std::move(options));
}

}  // namespace moxu::platform
