#pragma once

// The one holder for secrets (keys, passwords, pairing session ids, clipboard plaintext): it
// cannot be copied, and it overwrites what it held when it goes, when it is moved from and when
// it is wiped on purpose, so no stray copy outlives its use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace moxu {

// Overwrites `size` bytes in a way the compiler may not drop (explicit_bzero); nothing to do
// for an empty range, which may have no storage at all.
void wipe_memory(void* data, std::size_t size) noexcept;

// Overwrites a value in place. For the few plain records that carry a secret across layers
// (a clipboard item's text on its way to the database); everything else holds secrets in `Wiped`.
// Strings and vectors are first grown to their capacity, which zeroes what a shorter or a
// moved-from value left in its buffer (a short string's moved-from buffer still holds its bytes).
inline void wipe_value(std::string& s) noexcept {
    s.resize(s.capacity());
    wipe_memory(s.data(), s.size());
    s.clear();
}
inline void wipe_value(std::vector<std::uint8_t>& v) noexcept {
    v.resize(v.capacity());
    wipe_memory(v.data(), v.size());
    v.clear();
}
template <std::size_t N>
void wipe_value(std::array<std::uint8_t, N>& a) noexcept {
    wipe_memory(a.data(), a.size());
}

// `T` is std::string, std::vector<std::uint8_t> or std::array<std::uint8_t, N>.
template <typename T>
class Wiped {
public:
    Wiped() = default;
    // Takes the value over and wipes what the source still holds.
    explicit Wiped(T&& value) noexcept : value_(std::move(value)) { wipe_value(value); }
    Wiped(Wiped&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
    Wiped& operator=(Wiped&& other) noexcept {
        if (this != &other) {
            wipe();
            value_ = std::move(other.value_);
            other.wipe();
        }
        return *this;
    }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { wipe(); }

    T& value() noexcept { return value_; }
    const T& value() const noexcept { return value_; }
    T* operator->() noexcept { return &value_; }
    const T* operator->() const noexcept { return &value_; }
    T& operator*() noexcept { return value_; }
    const T& operator*() const noexcept { return value_; }

    // Overwrites the value now; a string or vector is left empty, an array all zero.
    void wipe() noexcept { wipe_value(value_); }

private:
    T value_{};
};

using WipedText = Wiped<std::string>;
using WipedBytes = Wiped<std::vector<std::uint8_t>>;
template <std::size_t N>
using WipedKey = Wiped<std::array<std::uint8_t, N>>;

// A secret text handed to several receivers (a broadcast channel copies each value for every
// one): the copies share one buffer, which is wiped when the last of them goes.
class SharedSecretText {
public:
    SharedSecretText() = default;
    explicit SharedSecretText(std::string text) : text_(std::make_shared<const WipedText>(std::move(text))) {}

    const std::string& value() const noexcept { return text_ ? text_->value() : empty(); }
    std::size_t size() const noexcept { return value().size(); }
    bool empty_text() const noexcept { return value().empty(); }

    bool operator==(const SharedSecretText& other) const noexcept { return value() == other.value(); }
    friend bool operator==(const SharedSecretText& a, std::string_view b) noexcept { return a.value() == b; }

private:
    static const std::string& empty() noexcept {
        static const std::string none;
        return none;
    }
    std::shared_ptr<const WipedText> text_;
};

}  // namespace moxu
