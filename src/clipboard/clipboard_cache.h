#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "clipboard/clipboard_crypto.h"
#include "core/clipboard_item.h"

namespace moxu {

// A history entry as the cache holds it: the text only sealed, the rest in clear so pinning,
// protecting, removing and counting never decrypt.
struct CacheEntry {
    std::vector<uint8_t> ciphertext;  // sealed CachePayload JSON, then the 16-byte tag
    int64_t db_id = 0;
    int64_t created_at = 0;  // Unix seconds
    std::array<uint8_t, clipboard_crypto::kNonceSize> nonce{};
    bool pinned = false;
    bool is_protected = false;
};

// The plaintext that gets sealed: {"text_content":…,"source":…,"from_android":…}.
struct CachePayload {
    WipedText text_content;
    std::string source;
    bool from_android = false;
};

using CachedRow = std::pair<int64_t, ClipboardItem>;  // (row id, item)

// The most recent history entries in memory, each text sealed with AES-256-GCM under a key
// drawn when the cache is made and never written anywhere: when the process ends, the cached
// texts are gone with it. Shared between the monitor, the controller's callers and the window.
class ClipboardCache {
public:
    explicit ClipboardCache(size_t capacity);
    ~ClipboardCache();
    ClipboardCache(const ClipboardCache&) = delete;
    ClipboardCache& operator=(const ClipboardCache&) = delete;

    // Start-up fill from the newest unpinned rows (newest first); at most `capacity` are walked.
    void preload(const std::vector<CachedRow>& rows);
    // Puts the entry at the front, replacing any entry of the same row id (whose pinned and
    // protected flags carry over: the user set them and this item does not know them).
    void add(int64_t row_id, const ClipboardItem& item);
    // Up to `limit` unpinned entries, newest first, decrypted; an entry that does not decrypt
    // is left out but still uses up one place of the limit.
    std::vector<CachedRow> items(size_t limit) const;
    void remove(int64_t row_id);
    void set_pinned(int64_t row_id, bool pinned);
    void set_protected(int64_t row_id, bool is_protected);
    // New text for the first entry with that row id, keeping its source, phone flag, place,
    // time and flags; freshly sealed under a new nonce.
    void update_text(int64_t row_id, std::string new_text);
    size_t len() const;
    bool is_empty() const;
    size_t capacity() const { return capacity_; }

    // (nonce, ciphertext); none when the payload cannot be written or sealed.
    using Sealed = std::pair<std::array<uint8_t, clipboard_crypto::kNonceSize>, std::vector<uint8_t>>;
    std::optional<Sealed> encrypt_item(const CachePayload& payload) const;

    // Copies of the entries as held (sealed), for inspection.
    std::vector<CacheEntry> snapshot() const;

private:
    std::optional<CachePayload> decrypt_entry(const CacheEntry& entry) const;

    WipedKey<clipboard_crypto::kKeySize> key_;
    mutable std::shared_mutex mutex_;
    std::vector<CacheEntry> entries_;  // guarded by mutex_; newest first
    const size_t capacity_;
};

}  // namespace moxu
