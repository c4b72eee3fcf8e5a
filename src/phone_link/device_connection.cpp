/*
 * Turns the text of a handshake into a DeviceConnection or a short error. A table pairs each known
 * key with the record member it fills. The SAX reader notes the table index when a key arrives,
 * and the value event that follows stores into that member or stops the parse. Once the text has
 * been read, the reader's seen flags show which required keys never came. A reader serves one
 * parse, since its depth, flags and record are never reset.
 */
#include "phone_link/device_connection.h"

#include <nlohmann/json.hpp>

#include <array>

#include <fmt/format.h>

namespace moxu {
namespace {

using json = nlohmann::json;

// Each row sets exactly one of the two member pointers: text when required, optional_text
// otherwise. value() chooses by `required` alone, so a row that mixed them would go through a null
// member pointer.
struct Field {
    const char* key;
    bool required;
    std::string DeviceConnection::*text;
    std::optional<std::string> DeviceConnection::*optional_text;
};

const std::array<Field, 8> kFields{{
    {"deviceId", true, &DeviceConnection::device_id, nullptr},
    {"deviceName", true, &DeviceConnection::device_name, nullptr},
    {"androidVersion", true, &DeviceConnection::android_version, nullptr},
    {"appVersion", true, &DeviceConnection::app_version, nullptr},
    {"model", false, nullptr, &DeviceConnection::model},
    {"manufacturer", false, nullptr, &DeviceConnection::manufacturer},
    {"sessionId", false, nullptr, &DeviceConnection::session_id},
    {"publicKey", false, nullptr, &DeviceConnection::public_key},
}};

// nlohmann's DOM keeps the last of two equal keys without a word, so the record is read from the
// SAX events directly: only the top-level object's members matter, everything nested is skipped.
class DeviceConnectionReader : public nlohmann::json_sax<json> {
public:
    DeviceConnection record;
    std::string error;
    // Set when the key arrives, before its value is looked at, so an optional key holding null
    // still counts as given.
    std::array<bool, kFields.size()> seen{};

    bool null() override { return value(Kind::null, nullptr); }
    bool boolean(bool) override { return value(Kind::other, nullptr); }
    bool number_integer(number_integer_t) override { return value(Kind::other, nullptr); }
    bool number_unsigned(number_unsigned_t) override { return value(Kind::other, nullptr); }
    bool number_float(number_float_t, const string_t&) override { return value(Kind::other, nullptr); }
    bool string(string_t& s) override { return value(Kind::string, &s); }
    bool binary(binary_t&) override { return value(Kind::other, nullptr); }

    // The outermost brace is only counted. A nested object is first offered as a value, so
    // {"deviceId":{}} fails for its type, while an object under an unknown key just deepens
    // depth_.
    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            ++depth_;
            return true;
        }
        if (!value(Kind::other, nullptr)) return false;
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (!value(Kind::other, nullptr)) return false;
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }

    bool key(string_t& k) override {
        // Inside nested objects depth_ is 2 or more, so in {"x":{"deviceId":1}} the inner key
        // neither fills the record nor counts as a duplicate.
        if (depth_ != 1) return true;
        // An unknown key leaves -1 here, which makes value() let its value pass.
        current_ = -1;
        for (size_t i = 0; i < kFields.size(); ++i) {
            if (k == kFields[i].key) {
                if (seen[i]) return stop(fmt::format("duplicate field `{}`", kFields[i].key));
                seen[i] = true;
                current_ = static_cast<int>(i);
                break;
            }
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        // The reader's own message quotes the offending input; only the place is kept.
        if (error.empty()) error = fmt::format("JSON syntax error at byte {}", position);
        return false;
    }

private:
    enum class Kind { null, string, other };

    bool value(Kind kind, string_t* s) {
        // Reached when the whole text is a scalar or an array, such as 5 or [1]; an object at the
        // root never comes through here.
        if (depth_ == 0) return stop("expected a JSON object");
        if (depth_ != 1 || current_ < 0) return true;
        const Field& f = kFields[static_cast<size_t>(current_)];
        current_ = -1;
        if (kind == Kind::string) {
            if (f.required) {
                record.*(f.text) = std::move(*s);
            } else {
                record.*(f.optional_text) = std::move(*s);
            }
            return true;
        }
        // Null leaves an optional member empty, the same result as a missing key. For a required
        // key it falls through to the type error.
        if (kind == Kind::null && !f.required) return true;
        return stop(fmt::format("invalid type for `{}`: expected a string", f.key));
    }

    // The false travels back through the event method and ends sax_parse, so no later event can
    // overwrite the message.
    bool stop(std::string message) {
        error = std::move(message);
        return false;
    }

    int depth_ = 0;
    int current_ = -1;
};

}  // namespace

Result<DeviceConnection> parse_device_connection(std::string_view json_text) {
    // nlohmann skips a byte-order mark; the handshake allows only white space around the record.
    if (json_text.starts_with("\xEF\xBB\xBF")) return fail("JSON syntax error at byte 1");
    DeviceConnectionReader reader;
    const bool parsed = json::sax_parse(json_text.begin(), json_text.end(), &reader, json::input_format_t::json, true);
    if (!parsed) {
        return fail(reader.error.empty() ? std::string("invalid JSON") : reader.error);
    }
    // Runs in table order, so {} is reported as missing `deviceId` although four keys are absent.
    for (size_t i = 0; i < kFields.size(); ++i) {
        if (kFields[i].required && !reader.seen[i]) return fail(fmt::format("missing field `{}`", kFields[i].key));
    }
    return std::move(reader.record);
}

}  // namespace moxu
