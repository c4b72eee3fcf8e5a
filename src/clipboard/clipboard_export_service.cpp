#include "clipboard/clipboard_export_service.h"

#include <argon2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "core/random.h"
#include "core/unique_fd.h"
#include "clipboard/clipboard_crypto.h"

namespace moxu {
namespace {

using nlohmann::json;

constexpr std::string_view kMagic = "MOXU";
constexpr uint8_t kFormat = 1;
constexpr uint32_t kArgonPasses = 3;
constexpr uint32_t kArgonMemoryKib = 65536;
constexpr uint32_t kArgonLanes = 1;
// Nothing legitimate nests this deep; it keeps hostile files from exhausting the stack.
constexpr size_t kMaxDepth = 128;

// ---- Strict reading ---------------------------------------------------------------------------

// A member name as one JSON-pointer step, so distinct names never give the same path.
std::string escape_key(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

// Builds the document like nlohmann's own DOM reader, but remembers every name an object gave
// twice (the DOM keeps only the last value), so the reader can refuse a repeated member exactly
// where the format defines members and still skip unknown members whatever they hold.
class StrictDomBuilder {
public:
    json root;
    std::map<std::string, std::set<std::string>> duplicates;  // object path → its repeated member names
    std::string error;

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
    bool string(std::string& v) { return put(json(std::move(v))); }
    bool binary(json::binary_t&) { return fail_with("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool key(std::string& k) {
        Frame& f = stack_.back();
        if (f.node->contains(k)) duplicates[f.path].insert(k);
        f.key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // nlohmann ends its message with the text it read last, which is the user's clipboard
        // content: only the place and the kind of fault are kept.
        error = ex.what();
        if (const auto cut = error.find("; last read:"); cut != std::string::npos) error.erase(cut);
        return false;
    }

private:
    struct Frame {
        json* node;
        std::string path;
        std::string key;  // pending member name of an object
    };

    bool fail_with(std::string message) {
        error = std::move(message);
        return false;
    }

    // Places a value in the open container (or as the root); gives it and its path.
    std::pair<json*, std::string> place(json&& value) {
        if (stack_.empty()) {
            root = std::move(value);
            return {&root, ""};
        }
        Frame& f = stack_.back();
        if (f.node->is_array()) {
            const std::string path = f.path + "/" + std::to_string(f.node->size());
            f.node->push_back(std::move(value));
            return {&f.node->back(), path};
        }
        json& slot = (*f.node)[f.key];
        slot = std::move(value);
        return {&slot, f.path + "/" + escape_key(f.key)};
    }

    bool put(json&& value) {
        place(std::move(value));
        return true;
    }

    bool open(json&& container) {
        if (stack_.size() >= kMaxDepth) return fail_with("recursion limit exceeded");
        auto [node, path] = place(std::move(container));
        stack_.push_back(Frame{node, std::move(path), {}});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<Frame> stack_;
};


struct Document {
    json root;
    std::map<std::string, std::set<std::string>> duplicates;
};

Result<Document> parse_document(std::string_view text) {
    // nlohmann skips a byte-order mark silently; the format has none.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
    StrictDomBuilder builder;
    const bool parsed = json::sax_parse(text, &builder, json::input_format_t::json, true);
    if (!parsed) return fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    return Document{std::move(builder.root), std::move(builder.duplicates)};
}

std::string type_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case json::value_t::string: return "string";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

Error invalid_type(const json& v, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", type_name(v), expected));
}

// A struct is read from an object (members by name) or from an array (values in order).
class Fields {
public:
    // `names`: the members in order; the first `required` of them must be present.
    static Result<Fields> read(const Document& doc, const json& v, const std::string& path,
                               std::vector<std::string_view> names, size_t required, std::string_view what) {
        Fields f;
        f.values_.assign(names.size(), nullptr);
        if (v.is_object()) {
            if (auto dup = doc.duplicates.find(path); dup != doc.duplicates.end()) {
                for (auto n : names)
                    if (dup->second.count(std::string(n))) return fail(fmt::format("duplicate field `{}`", n));
            }
            for (size_t i = 0; i < names.size(); ++i) {
                auto it = v.find(std::string(names[i]));
                if (it != v.end()) {
                    f.values_[i] = &*it;
                    f.paths_.push_back(path + "/" + escape_key(names[i]));
                } else {
                    if (i < required) return fail(fmt::format("missing field `{}`", names[i]));
                    f.paths_.push_back({});
                }
            }
        } else if (v.is_array()) {
            if (v.size() < required || v.size() > names.size()) {
                const std::string expected = required == names.size()
                                                 ? fmt::format("{} elements", required)
                                                 : fmt::format("{} or {} elements", required, names.size());
                return fail(fmt::format("invalid length {}, expected struct {} with {}", v.size(), what, expected));
            }
            for (size_t i = 0; i < v.size(); ++i) {
                f.values_[i] = &v[i];
                f.paths_.push_back(path + "/" + std::to_string(i));
            }
            for (size_t i = v.size(); i < names.size(); ++i) f.paths_.push_back({});
        } else {
            return fail(invalid_type(v, fmt::format("struct {}", what)));
        }
        return f;
    }

    const json* operator[](size_t i) const { return values_[i]; }
    const std::string& path(size_t i) const { return paths_[i]; }

private:
    std::vector<const json*> values_;
    std::vector<std::string> paths_;
};

Result<std::string> read_string(const json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Result<bool> read_bool(const json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Result<int64_t> read_i64(const json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX))
            return fail(fmt::format("invalid value: integer `{}`, expected i64", u));
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return fail(invalid_type(v, "i64"));
}

Result<uint8_t> read_u8(const json& v) {
    if (!v.is_number_integer()) return fail(invalid_type(v, "u8"));
    const bool in_range = v.is_number_unsigned() ? v.get<uint64_t>() <= 255 : (v.get<int64_t>() >= 0 && v.get<int64_t>() <= 255);
    if (!in_range) return fail(fmt::format("invalid value: integer `{}`, expected u8", v.dump()));
    return static_cast<uint8_t>(v.get<int64_t>());
}

Result<ExportItem> read_item(const Document& doc, const json& v, const std::string& path) {
    MOXU_TRY_ASSIGN(Fields f, Fields::read(doc, v, path, {"id", "text", "source", "timestamp", "pinned", "protected"}, 5,
                                           "ExportItem"));
    ExportItem item;
    MOXU_TRY_ASSIGN(item.id, read_i64(*f[0]));
    MOXU_TRY_ASSIGN(item.text, read_string(*f[1]));
    MOXU_TRY_ASSIGN(item.source, read_string(*f[2]));
    MOXU_TRY_ASSIGN(item.timestamp, read_string(*f[3]));
    MOXU_TRY_ASSIGN(item.pinned, read_bool(*f[4]));
    if (f[5]) {
        MOXU_TRY_ASSIGN(item.is_protected, read_bool(*f[5]));
    }
    return item;
}

Result<std::vector<ExportItem>> read_items(const Document& doc, const json& v, const std::string& path) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<ExportItem> items;
    items.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        MOXU_TRY_ASSIGN(ExportItem item, read_item(doc, v[i], path + "/" + std::to_string(i)));
        items.push_back(std::move(item));
    }
    return items;
}

Result<std::vector<ExportItem>> read_envelope(const Document& doc) {
    MOXU_TRY_ASSIGN(Fields f, Fields::read(doc, doc.root, "", {"version", "exported_at", "items"}, 3, "ExportEnvelope"));
    MOXU_TRY(read_u8(*f[0]));  // any version is accepted; the range is the format's
    MOXU_TRY(read_string(*f[1]));
    return read_items(doc, *f[2], f.path(2));
}

// ---- Files ------------------------------------------------------------------------------------

using Fd = UniqueFd;

Result<std::vector<uint8_t>> read_whole_file(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return fail(os_error(errno));
    std::vector<uint8_t> out;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t got = ::read(f.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (got == 0) break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

std::string text_of(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

ImportOutcome failed(ImportFailure kind, Error error) {
    ImportOutcome out;
    out.failure = kind;
    out.error = std::move(error);
    return out;
}

// Items go in in small batches, so a long import reports its progress and never holds the
// database for long at a time.
constexpr size_t kImportBatch = 256;

ImportOutcome insert_items(const database::ClipboardRepository& repo, std::vector<ExportItem> items,
                           std::string_view log_prefix, const ImportProgress& progress) {
    database::ImportResult total;
    for (size_t start = 0; start < items.size(); start += kImportBatch) {
        if (progress) progress(ImportStep::storing, start, items.size());
        const size_t end = std::min(items.size(), start + kImportBatch);
        std::vector<ExportItem> batch(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(start)),
                                      std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)));
        auto stored = repo.import_items(batch);
        for (ExportItem& item : batch) wipe_value(item.text);
        if (!stored) {
            LOG_ERROR("{}{}", log_prefix, stored.error().message());
            for (ExportItem& item : items) wipe_value(item.text);
            return failed(ImportFailure::insert, std::move(stored).error());
        }
        total.added += stored->added;
        total.already_present += stored->already_present;
        total.rejected += stored->rejected;
    }
    if (progress) progress(ImportStep::storing, items.size(), items.size());
    ImportOutcome out;
    out.report = ImportReport{items.size(), total};
    return out;
}

}  // namespace

// ---- The JSON document ------------------------------------------------------------------------

std::string export_time(UtcTime t) {
    std::string s = format_rfc3339(t);
    if (!s.empty() && s.back() == 'Z') s.pop_back();
    return s + "+00:00";
}

Result<std::string> clipboard_export_to_json(const std::vector<std::pair<int64_t, ClipboardItem>>& rows) {
    return clipboard_export_to_json(rows, utc_now());
}

Result<std::string> clipboard_export_to_json(const std::vector<std::pair<int64_t, ClipboardItem>>& rows,
                                             UtcTime exported_at) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& [row_id, item] : rows) {
        nlohmann::ordered_json entry;
        entry["id"] = row_id;
        entry["text"] = item.text_content.value_or("");
        entry["source"] = item.source;
        entry["timestamp"] = export_time(UtcTime{item.created_at, 0});
        entry["pinned"] = item.pinned;
        entry["protected"] = item.is_protected;
        items.push_back(std::move(entry));
    }
    nlohmann::ordered_json envelope;
    envelope["version"] = 1;
    envelope["exported_at"] = export_time(exported_at);
    envelope["items"] = std::move(items);
    try {
        return envelope.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return fail(Error(e.what()).context("Failed to write the JSON document"));
    }
}

Result<std::vector<ExportItem>> clipboard_export_from_json(std::string_view text) {
    MOXU_TRY_ASSIGN(Document doc, parse_document(text));
    if (auto items = read_envelope(doc)) return items;
    // Not an envelope: perhaps a bare array of items. Its error is the one reported.
    return read_items(doc, doc.root, "");
}

// ---- The encrypted backup file ----------------------------------------------------------------

Result<BackupKey> derive_backup_key(std::string_view password, std::span<const uint8_t, kBackupSaltSize> salt) {
    BackupKey key;
    const int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKib, kArgonLanes, password.data(), password.size(),
                                     salt.data(), salt.size(), key->data(), key->size());
    if (rc != ARGON2_OK) return fail(fmt::format("Argon2 KDF: {}", argon2_error_message(rc)));
    return key;
}

Result<std::vector<uint8_t>> seal_backup(std::string_view document, std::string_view password) {
    std::array<uint8_t, kBackupSaltSize> salt;
    std::array<uint8_t, kBackupNonceSize> nonce;
    random_bytes(salt.data(), salt.size());
    random_bytes(nonce.data(), nonce.size());
    MOXU_TRY_ASSIGN(BackupKey key, derive_backup_key(password, salt));
    auto sealed = clipboard_crypto::seal(*key, nonce, clipboard_crypto::bytes_of(document));
    if (!sealed) return fail("Encryption failed");
    std::vector<uint8_t> file;
    file.reserve(kBackupHeaderSize + sealed->size());
    file.insert(file.end(), kMagic.begin(), kMagic.end());
    file.push_back(kFormat);
    file.insert(file.end(), salt.begin(), salt.end());
    file.insert(file.end(), nonce.begin(), nonce.end());
    file.insert(file.end(), sealed->begin(), sealed->end());
    return file;
}

Result<WipedText> open_backup(std::span<const uint8_t> file, std::string_view password) {
    if (file.size() < kBackupMinSize) return fail("Invalid backup file: too short");
    if (!std::equal(kMagic.begin(), kMagic.end(), file.begin())) return fail("Invalid backup file: unrecognised format");
    const auto salt = file.subspan<5, kBackupSaltSize>();
    const auto nonce = file.subspan<21, kBackupNonceSize>();
    MOXU_TRY_ASSIGN(BackupKey key, derive_backup_key(password, salt));
    auto plain = clipboard_crypto::open(*key, nonce, file.subspan(kBackupHeaderSize));
    if (!plain) return fail("Wrong password or corrupted file");
    WipedText text(text_of(**plain));
    if (!is_valid_utf8(*text)) return fail("Invalid backup: content is not valid UTF-8");
    return text;
}

// ---- Files ------------------------------------------------------------------------------------

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    MOXU_TRY_ASSIGN(std::vector<uint8_t> bytes, read_whole_file(path));
    std::string text = text_of(bytes);
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

// ---- Flows ------------------------------------------------------------------------------------

std::optional<std::string_view> ImportOutcome::message_key() const {
    if (report) return std::nullopt;
    switch (failure) {
        case ImportFailure::format: return "settings.backup_import_error_format";
        case ImportFailure::wrong_password: return "settings.backup_import_error_password";
        case ImportFailure::read:
        case ImportFailure::insert: return std::nullopt;
    }
    return std::nullopt;
}

Result<size_t> export_json_backup_file(const database::ClipboardRepository& repo, const std::filesystem::path& target) {
    MOXU_TRY_ASSIGN(auto rows, repo.list_all());
    MOXU_TRY_ASSIGN(std::string json, clipboard_export_to_json(rows));
    const WipedText document(std::move(json));
    MOXU_TRY(write_file_atomically(target, clipboard_crypto::bytes_of(*document)));
    return rows.size();
}

ImportOutcome import_json_backup_file(const database::ClipboardRepository& repo, const std::filesystem::path& source,
                                      const ImportProgress& progress) {
    if (progress) progress(ImportStep::reading, 0, 0);
    auto text = read_utf8_file(source);
    if (!text) {
        LOG_ERROR("Failed to read JSON file: {}", text.error().message());
        return failed(ImportFailure::read, std::move(text).error());
    }
    const WipedText document(std::move(*text));
    auto items = clipboard_export_from_json(*document);
    if (!items) {
        LOG_ERROR("JSON parse error: {}", items.error().message());
        return failed(ImportFailure::format, std::move(items).error());
    }
    return insert_items(repo, std::move(*items), "Import JSON items failed: ", progress);
}

Result<size_t> export_encrypted_backup_file(const database::ClipboardRepository& repo, const std::filesystem::path& target,
                                       std::string_view password, const database::AnalyticsRepository* analytics) {
    auto rows = repo.list_all();
    if (!rows) {
        LOG_ERROR("Export DB fetch failed: {}", rows.error().message());
        return fail(std::move(rows).error());
    }
    return write_encrypted_backup(*rows, target, password, analytics);
}

Result<size_t> write_encrypted_backup(const std::vector<database::ClipboardRow>& rows,
                                      const std::filesystem::path& target, std::string_view password,
                                      const database::AnalyticsRepository* analytics) {
    auto json = clipboard_export_to_json(rows);
    const WipedText document(json ? std::move(*json) : std::string());
    Result<std::vector<uint8_t>> file = json ? seal_backup(*document, password)
                                             : Result<std::vector<uint8_t>>(json.error());
    if (!file) {
        LOG_ERROR("Encrypted export failed: {}", file.error().message());
        return fail(std::move(file).error());
    }
    if (Status written = write_file_atomically(target, *file); !written) {
        LOG_ERROR("Encrypted export write failed: {}", written.error().message());
        return fail(std::move(written).error());
    }
    if (analytics) (void)analytics->add_to_counter("backup_created", 1);
    return rows.size();
}

ImportOutcome import_encrypted_backup_file(const database::ClipboardRepository& repo, const std::filesystem::path& source,
                                      std::string_view password, const database::AnalyticsRepository* analytics,
                                      const ImportProgress& progress) {
    if (progress) progress(ImportStep::reading, 0, 0);
    auto bytes = read_whole_file(source);
    if (!bytes) {
        LOG_ERROR("Failed to read backup file: {}", bytes.error().message());
        return failed(ImportFailure::read, std::move(bytes).error());
    }
    if (progress) progress(ImportStep::decrypting, 0, 0);
    auto document = open_backup(*bytes, password);
    Result<std::vector<ExportItem>> items =
        document ? clipboard_export_from_json(**document) : Result<std::vector<ExportItem>>(document.error());
    if (!items) {
        const bool wrong_password = items.error().message().find("Wrong password") != std::string::npos;
        LOG_WARN("Encrypted import error: {}", items.error().message());
        return failed(wrong_password ? ImportFailure::wrong_password : ImportFailure::format,
                      std::move(items).error());
    }
    ImportOutcome out = insert_items(repo, std::move(*items), "Import encrypted items failed: ", progress);
    if (out.report && analytics) (void)analytics->add_to_counter("backup_restored", 1);
    return out;
}

}  // namespace moxu
