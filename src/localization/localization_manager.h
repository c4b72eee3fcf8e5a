#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.h"
#include "localization/language.h"

namespace moxu {

// Interface texts by dotted key from the built-in dictionaries. Shared by the main thread, the
// tray thread and runtime tasks; only the current language changes after construction.
class LocalizationManager {
public:
    // One dictionary source: a language code and the JSON text of its dictionary.
    struct Bundle {
        std::string code;
        std::string_view json;
    };

    // The manager over the dictionaries built into the program.
    static Result<std::shared_ptr<LocalizationManager>> create(Language language);
    // The manager over the given dictionaries (the built-in ones are this with the embedded texts).
    static Result<std::shared_ptr<LocalizationManager>> create_from(std::span<const Bundle> bundles,
                                                                    Language language);

    // The current language's text, else the English text, else the key itself.
    std::string t(std::string_view key) const;
    // The text with "{0}", "{1}", ... filled in argument order, each on the running text.
    std::string t_args(std::string_view key, const std::vector<std::string>& args) const;
    std::string t_arg(std::string_view key, std::string_view arg) const;
    std::string t_args_ref(std::string_view key, std::span<const std::string_view> args) const;
    std::string t_args_ref(std::string_view key, std::initializer_list<std::string_view> args) const;

    // True when the current language changed.
    bool set_language(Language language);
    Language current_language() const;

    LocalizationManager(const LocalizationManager&) = delete;
    LocalizationManager& operator=(const LocalizationManager&) = delete;

private:
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Dictionary = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;

    LocalizationManager(std::unordered_map<std::string, Dictionary, KeyHash, std::equal_to<>> translations,
                        Language current);

    const Dictionary* dictionary(Language language) const;
    template <typename Args>
    std::string fill(std::string_view key, const Args& args) const;

    const std::unordered_map<std::string, Dictionary, KeyHash, std::equal_to<>> translations_;
    mutable std::shared_mutex current_mutex_;
    Language current_;
    const Language fallback_ = Language::English;
};

}  // namespace moxu
