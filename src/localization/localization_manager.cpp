#include "localization/localization_manager.h"

#include <nlohmann/json.hpp>

#include <array>
#include <mutex>

#include "core/log.h"
#include "moxu_embedded/localization_dictionaries.h"

namespace moxu {
namespace {


// Replaces every occurrence of `from` left to right without overlap; the inserted text is not
// searched again, so an argument cannot fill itself.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    size_t pos = text.find(from);
    if (pos == std::string::npos) return;
    std::string out;
    out.reserve(text.size() + to.size());
    size_t last = 0;
    while (pos != std::string::npos) {
        out.append(text, last, pos - last);
        out.append(to);
        last = pos + from.size();
        pos = text.find(from, last);
    }
    out.append(text, last, std::string::npos);
    text = std::move(out);
}

}  // namespace

LocalizationManager::LocalizationManager(
    std::unordered_map<std::string, Dictionary, KeyHash, std::equal_to<>> translations, Language current)
    : translations_(std::move(translations)), current_(current) {}

Result<std::shared_ptr<LocalizationManager>> LocalizationManager::create(Language language) {
    std::vector<Bundle> bundles;
    for (Language l : kAllLanguages) {
        const std::string_view code = language_code(l);
        std::string file = std::string(code) + ".json";
        if (const auto* resource = embedded::find_localization_dictionaries(file)) {
            bundles.push_back(Bundle{std::string(code), resource->text()});
        }
    }
    return create_from(bundles, language);
}

Result<std::shared_ptr<LocalizationManager>> LocalizationManager::create_from(std::span<const Bundle> bundles,
                                                                               Language language) {
    std::unordered_map<std::string, Dictionary, KeyHash, std::equal_to<>> translations;
    for (const Bundle& bundle : bundles) {
        const std::string failure = fmt::format("Failed to parse translation for '{}'.", bundle.code);
        // The parser rejects trailing characters other than white space by itself.
        nlohmann::json doc;
        try {
            doc = nlohmann::json::parse(bundle.json);
        } catch (const nlohmann::json::exception& e) {
            return fail(Error(e.what()).context(failure));
        }
        if (!doc.is_object()) {
            return fail(Error(fmt::format("invalid type: {}, expected a map of strings", doc.type_name()))
                            .context(failure));
        }
        Dictionary dict;
        dict.reserve(doc.size());
        for (auto& [key, value] : doc.items()) {
            if (!value.is_string()) {
                return fail(Error(fmt::format("invalid type: {} for key '{}', expected a string", value.type_name(),
                                              key))
                                .context(failure));
            }
            dict.insert_or_assign(key, value.get<std::string>());
        }
        translations.insert_or_assign(bundle.code, std::move(dict));
    }
    if (translations.empty()) return fail("No translations bundled with the application");

    Language current = language;
    if (!translations.contains(language_code(language))) {
        LOG_WARN("⚠️ Localization for '{}' not found, falling back to English", language_code(language));
        current = Language::English;
    }
    return std::shared_ptr<LocalizationManager>(new LocalizationManager(std::move(translations), current));
}

const LocalizationManager::Dictionary* LocalizationManager::dictionary(Language language) const {
    auto it = translations_.find(language_code(language));
    return it == translations_.end() ? nullptr : &it->second;
}

std::string LocalizationManager::t(std::string_view key) const {
    const Language current = current_language();
    for (Language l : {current, fallback_}) {
        if (const Dictionary* dict = dictionary(l)) {
            if (auto it = dict->find(key); it != dict->end()) return it->second;
        }
    }
    return std::string(key);
}

template <typename Args>
std::string LocalizationManager::fill(std::string_view key, const Args& args) const {
    std::string text = t(key);
    size_t index = 0;
    for (const auto& arg : args) {
        replace_all(text, fmt::format("{{{}}}", index), arg);
        ++index;
    }
    return text;
}

std::string LocalizationManager::t_args(std::string_view key, const std::vector<std::string>& args) const {
    return fill(key, args);
}

std::string LocalizationManager::t_arg(std::string_view key, std::string_view arg) const {
    return fill(key, std::array<std::string_view, 1>{arg});
}

std::string LocalizationManager::t_args_ref(std::string_view key, std::span<const std::string_view> args) const {
    return fill(key, args);
}

std::string LocalizationManager::t_args_ref(std::string_view key,
                                            std::initializer_list<std::string_view> args) const {
    return fill(key, args);
}

bool LocalizationManager::set_language(Language language) {
    const bool available = dictionary(language) != nullptr;
    std::unique_lock lock(current_mutex_);
    Language target = language;
    if (!available) {
        LOG_WARN("⚠️ Requested language '{}' missing translations, falling back to English", language_code(language));
        target = fallback_;
    }
    if (target == current_) return false;
    current_ = target;
    return true;
}

Language LocalizationManager::current_language() const {
    std::shared_lock lock(current_mutex_);
    return current_;
}

}  // namespace moxu
