#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace moxu {

// The interface languages, in their fixed order (the index is stable).
enum class Language { English = 0, Portuguese = 1, Spanish = 2, French = 3, German = 4, Russian = 5, Chinese = 6 };

inline constexpr Language kAllLanguages[] = {Language::English, Language::Portuguese, Language::Spanish,
                                             Language::French,  Language::German,     Language::Russian,
                                             Language::Chinese};

// "en", "pt", "es", "fr", "de", "ru", "zh": the value of the `language` setting.
constexpr std::string_view language_code(Language language) {
    constexpr std::array<std::string_view, 7> kCodes{"en", "pt", "es", "fr", "de", "ru", "zh"};
    const auto index = static_cast<size_t>(language);
    return index < kCodes.size() ? kCodes[index] : kCodes[0];
}

constexpr std::optional<Language> language_from_code(std::string_view code) {
    for (Language l : kAllLanguages) {
        if (language_code(l) == code) return l;
    }
    return std::nullopt;
}

}  // namespace moxu
