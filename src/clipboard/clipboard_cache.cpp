#include "clipboard/clipboard_cache.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "core/log.h"
#include "core/random.h"
#include "core/text.h"

namespace moxu {
namespace {

// Appends `s` as a JSON string. Written by hand so the only plaintext copy is the one buffer
// that is wiped after sealing.
void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

std::optional<WipedText> payload_json(const CachePayload& p) {
    if (!is_valid_utf8(*p.text_content) || !is_valid_utf8(p.source)) return std::nullopt;
    WipedText json;
    std::string& out = *json;
    out.reserve(p.text_content->size() + p.source.size() + 64);
    out += "{\"text_content\":";
    append_json_string(out, *p.text_content);
    out += ",\"source\":";
    append_json_string(out, p.source);
    out += ",\"from_android\":";
    out += p.from_android ? "true" : "false";
    out += '}';
    return json;
}

// An object with the three keys (others ignored) or an array of the three values in order.
std::optional<CachePayload> parse_payload(std::string_view text) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    nlohmann::json *t = nullptr, *s = nullptr, *a = nullptr;
    if (j.is_object()) {
        auto ti = j.find("text_content"), si = j.find("source"), ai = j.find("from_android");
        if (ti != j.end()) t = &*ti;
        if (si != j.end()) s = &*si;
        if (ai != j.end()) a = &*ai;
    } else if (j.is_array() && !j.empty()) {
        t = &j[0];
        if (j.size() == 3) s = &j[1], a = &j[2];
    }
    // The text leaves the parsed tree for a holder at once, whatever else the tree holds.
    WipedText content;
    if (t && t->is_string()) content = WipedText(std::move(t->get_ref<std::string&>()));
    if (!t || !t->is_string() || !s || !s->is_string() || !a || !a->is_boolean()) return std::nullopt;
    return CachePayload{std::move(content), std::move(s->get_ref<std::string&>()), a->get<bool>()};
}

CachePayload payload_of(const ClipboardItem& item) {
    return CachePayload{WipedText(item.text_content.value_or("")), item.source, item.from_android};
}

}  // namespace

ClipboardCache::ClipboardCache(size_t capacity) : capacity_(capacity) {
    random_bytes(key_->data(), key_->size());
    LOG_DEBUG("ClipboardCache: AES-256-GCM key generated (never persisted)");
}

ClipboardCache::~ClipboardCache() = default;

std::optional<ClipboardCache::Sealed> ClipboardCache::encrypt_item(const CachePayload& payload) const {
    std::optional<WipedText> json = payload_json(payload);
    if (!json) return std::nullopt;
    Sealed sealed;
    random_bytes(sealed.first.data(), sealed.first.size());
    auto ciphertext = clipboard_crypto::seal(*key_, sealed.first, clipboard_crypto::bytes_of(**json));
    if (!ciphertext) return std::nullopt;
    sealed.second = std::move(*ciphertext);
    return sealed;
}

std::optional<CachePayload> ClipboardCache::decrypt_entry(const CacheEntry& entry) const {
    auto plain = clipboard_crypto::open(*key_, entry.nonce, entry.ciphertext);
    if (!plain) return std::nullopt;
    return parse_payload(std::string_view(reinterpret_cast<const char*>((*plain)->data()), (*plain)->size()));
}

void ClipboardCache::preload(const std::vector<CachedRow>& rows) {
    size_t loaded = 0;
    {
        std::unique_lock lock(mutex_);
        const size_t walk = std::min(rows.size(), capacity_);
        for (size_t i = 0; i < walk; ++i) {
            const auto& [row_id, item] = rows[i];
            auto sealed = encrypt_item(payload_of(item));
            if (!sealed) continue;
            entries_.push_back(CacheEntry{std::move(sealed->second), row_id, item.created_at, sealed->first,
                                          item.pinned, item.is_protected});
        }
        loaded = entries_.size();
    }
    LOG_INFO("ClipboardCache: pre-loaded {} items from DB", loaded);
}

void ClipboardCache::add(int64_t row_id, const ClipboardItem& item) {
    auto sealed = encrypt_item(payload_of(item));
    if (!sealed) {
        LOG_WARN("ClipboardCache: failed to encrypt item {}", row_id);
        return;
    }
    CacheEntry entry{std::move(sealed->second), row_id, item.created_at, sealed->first, item.pinned,
                     item.is_protected};
    std::unique_lock lock(mutex_);
    auto same = std::find_if(entries_.begin(), entries_.end(), [&](const CacheEntry& e) { return e.db_id == row_id; });
    if (same != entries_.end()) {
        entry.pinned = same->pinned;
        entry.is_protected = same->is_protected;
    }
    std::erase_if(entries_, [&](const CacheEntry& e) { return e.db_id == row_id; });
    entries_.insert(entries_.begin(), std::move(entry));
    if (entries_.size() > capacity_) entries_.resize(capacity_);
}

std::vector<CachedRow> ClipboardCache::items(size_t limit) const {
    std::shared_lock lock(mutex_);
    std::vector<CachedRow> out;
    size_t taken = 0;
    for (const CacheEntry& entry : entries_) {
        if (taken >= limit) break;
        if (entry.pinned) continue;
        ++taken;
        auto payload = decrypt_entry(entry);
        if (!payload) continue;
        ClipboardItem item = ClipboardItem::create(std::move(*payload->text_content), std::move(payload->source));
        item.from_android = payload->from_android;
        item.pinned = false;
        item.is_protected = entry.is_protected;
        item.created_at = entry.created_at;
        out.emplace_back(entry.db_id, std::move(item));
    }
    return out;
}

void ClipboardCache::remove(int64_t row_id) {
    std::unique_lock lock(mutex_);
    std::erase_if(entries_, [&](const CacheEntry& e) { return e.db_id == row_id; });
}

void ClipboardCache::set_pinned(int64_t row_id, bool pinned) {
    std::unique_lock lock(mutex_);
    for (CacheEntry& e : entries_) {
        if (e.db_id == row_id) {
            e.pinned = pinned;
            return;
        }
    }
}

void ClipboardCache::set_protected(int64_t row_id, bool is_protected) {
    std::unique_lock lock(mutex_);
    for (CacheEntry& e : entries_) {
        if (e.db_id == row_id) {
            e.is_protected = is_protected;
            return;
        }
    }
}

void ClipboardCache::update_text(int64_t row_id, std::string new_text) {
    WipedText text(std::move(new_text));
    std::unique_lock lock(mutex_);
    auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const CacheEntry& e) { return e.db_id == row_id; });
    if (entry == entries_.end()) return;
    auto old = decrypt_entry(*entry);
    if (!old) return;
    auto sealed = encrypt_item(CachePayload{std::move(text), std::move(old->source), old->from_android});
    if (!sealed) return;
    entry->nonce = sealed->first;
    entry->ciphertext = std::move(sealed->second);
}

size_t ClipboardCache::len() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
}

bool ClipboardCache::is_empty() const { return len() == 0; }

std::vector<CacheEntry> ClipboardCache::snapshot() const {
    std::shared_lock lock(mutex_);
    return entries_;
}

}  // namespace moxu
