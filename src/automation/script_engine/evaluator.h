#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/rgba_image.h"
#include "automation/script_engine/parser.h"

namespace moxu::script_engine {

// The image a script works on, with the lock that guards it.
struct LockedImage {
    std::mutex mutex;
    RgbaImage image;
};

// Copies of an image value share all three parts: a change through one copy shows in all.
struct ScriptImage {
    std::shared_ptr<LockedImage> buffer;
    std::shared_ptr<const std::filesystem::path> source_path;
    std::shared_ptr<const std::filesystem::path> output_folder;
};

class ScriptValue;

// One text and one array may not grow past these: a script that keeps doubling a text would
// otherwise take all the memory there is. Going past one ends the run (ScriptLimitExceeded).
inline constexpr size_t kMaxTextBytes = size_t{64} << 20;
inline constexpr size_t kMaxArrayItems = size_t{16} << 20;

struct ScriptLimitExceeded : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Throws ScriptLimitExceeded when a text of `bytes` would be too long.
void check_text_size(size_t bytes);

// Arrays cannot be changed in place by any script, so copies share one element list; the
// nesting depth is kept so that no value can nest deeper than the language's limit.
struct ScriptArray {
    std::vector<ScriptValue> items;
    int depth = 1;
};

class ScriptValue {
public:
    enum class Kind : uint8_t { Null, Bool, Int, Float, Str, Array, Image };

    ScriptValue() : int_(0) {}
    ScriptValue(const ScriptValue& other) { copy_from(other); }
    ScriptValue(ScriptValue&& other) noexcept { move_from(std::move(other)); }
    ScriptValue& operator=(const ScriptValue& other) {
        if (this != &other) {
            if (kind_ <= Kind::Float && other.kind_ <= Kind::Float) {
                kind_ = other.kind_;
                int_ = other.int_;
            } else {
                ScriptValue copy(other);
                reset();
                move_from(std::move(copy));
            }
        }
        return *this;
    }
    ScriptValue& operator=(ScriptValue&& other) noexcept {
        if (this != &other) {
            reset();
            move_from(std::move(other));
        }
        return *this;
    }
    ~ScriptValue() { reset(); }

    static ScriptValue boolean(bool b) { ScriptValue v; v.kind_ = Kind::Bool; v.bool_ = b; return v; }
    static ScriptValue integer(int64_t i) { ScriptValue v; v.kind_ = Kind::Int; v.int_ = i; return v; }
    static ScriptValue floating(double f) { ScriptValue v; v.kind_ = Kind::Float; v.float_ = f; return v; }
    static ScriptValue str(std::string s) {
        ScriptValue v;
        v.kind_ = Kind::Str;
        new (&v.str_) std::string(std::move(s));
        return v;
    }
    // Null when the elements would nest deeper than kMaxNestingDepth.
    static ScriptValue array(std::vector<ScriptValue> items);
    // Another value of an array that exists: arrays never change, so the elements are shared.
    static ScriptValue shared_array(std::shared_ptr<const ScriptArray> shared);
    static ScriptValue image(ScriptImage img);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }

    bool bool_value() const { return bool_; }
    int64_t int_value() const { return int_; }
    double float_value() const { return float_; }
    const std::string& str_value() const { return str_; }
    std::string& str_value() { return str_; }
    const std::vector<ScriptValue>& array_items() const { return array_->items; }
    const std::shared_ptr<const ScriptArray>& array_shared() const { return array_; }
    const ScriptImage& image_value() const { return *image_; }

    std::string to_display_string() const;
    bool is_truthy() const;
    // An Int as it is; a Float truncated toward zero and clamped to the 64-bit range, NaN as 0.
    std::optional<int64_t> as_int() const;
    bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::Float; }
    std::optional<std::string> into_str() &&;
    std::optional<std::vector<ScriptValue>> into_array() &&;

    int array_depth() const { return kind_ == Kind::Array ? array_->depth : 0; }

private:
    // A hand-made tagged union: numbers are copied as plain bits, which keeps the evaluator's
    // many small copies cheap; only texts, arrays and images take the slow paths.
    void reset() {
        if (kind_ > Kind::Float) destroy_payload();
        kind_ = Kind::Null;
    }
    void copy_from(const ScriptValue& o) {
        kind_ = o.kind_;
        if (kind_ <= Kind::Float) int_ = o.int_;
        else copy_payload(o);
    }
    void move_from(ScriptValue&& o) noexcept {
        kind_ = o.kind_;
        if (kind_ <= Kind::Float) {
            int_ = o.int_;
            return;
        }
        move_payload(std::move(o));
        o.reset();
    }
    void destroy_payload();
    void copy_payload(const ScriptValue& o);
    void move_payload(ScriptValue&& o) noexcept;

    Kind kind_ = Kind::Null;
    union {
        bool bool_;
        int64_t int_;
        double float_;
        std::string str_;
        std::shared_ptr<const ScriptArray> array_;
        std::shared_ptr<const ScriptImage> image_;
    };
};

std::string display_float(double v);

// The run's one flat variable map; a name never set reads as Null.
class ScriptVariables {
public:
    ScriptVariables();
    ScriptVariables(const ScriptVariables& other);
    ScriptVariables& operator=(const ScriptVariables& other);

    ScriptValue get(std::string_view name) const;
    void set(const std::string& name, ScriptValue value);

    // Fast access for the evaluator: the value stored under a name (created as Null), at a place
    // that stays valid for this object's lifetime, also while new names are added.
    ScriptValue* slot(const std::string& name);
    uint64_t id() const { return id_; }

private:
    std::unordered_map<std::string, uint32_t> index_;
    std::deque<ScriptValue> values_;
    uint64_t id_;
};

// The argument values of one call, in the order written. The function may move them out: they
// are the call's own.
using ScriptArgs = std::span<ScriptValue>;
using BuiltinFunction = std::function<ScriptValue(ScriptArgs)>;

struct BuiltinEntry {
    std::shared_ptr<const BuiltinFunction> function;
};

// Built-in functions by exact name; separate from the variables, so scripts cannot hide them.
class BuiltinTable {
public:
    BuiltinTable();
    void add(std::string name, BuiltinFunction function);
    const BuiltinEntry* find(const std::string& name) const;
    bool contains(const std::string& name) const { return find(name) != nullptr; }
    size_t size() const { return entries_.size(); }
    uint64_t id() const { return id_; }

private:
    std::unordered_map<std::string, BuiltinEntry> entries_;
    uint64_t id_;
};

enum class ExecFlow { Normal, Continue, Break };

// Ends a run that was cancelled, from a loop turn or a built-in; the runner ends the run quietly.
struct ScriptCancelled : std::runtime_error {
    ScriptCancelled() : std::runtime_error("script run cancelled") {}
};

// Every run in the process stops at its next loop turn or built-in call from now on (shutdown).
void stop_all_runs();
// True once `cancel` (may be null) is set or every run was told to stop.
bool run_cancelled(const std::atomic<bool>* cancel);

// A loop turn looks at `cancel` (and at stop_all_runs), so a script without built-in calls
// stops as soon as it is cancelled.
ExecFlow execute(const std::vector<ScriptStmt>& statements, ScriptVariables& variables, const BuiltinTable& builtins,
                 const std::atomic<bool>* cancel = nullptr);
ScriptValue evaluate(const ScriptExpr& expression, ScriptVariables& variables, const BuiltinTable& builtins);

bool values_equal(const ScriptValue& a, const ScriptValue& b);
// Negative, zero or positive; pairs that cannot be ordered compare as equal.
int compare_values(const ScriptValue& a, const ScriptValue& b);

// The operator tables, shared with the evaluator's tests.
ScriptValue add_values(const ScriptValue& a, const ScriptValue& b);
ScriptValue sub_values(const ScriptValue& a, const ScriptValue& b);
ScriptValue mul_values(const ScriptValue& a, const ScriptValue& b);
ScriptValue div_values(const ScriptValue& a, const ScriptValue& b);
ScriptValue add_assign_values(ScriptValue current, const ScriptValue& right);
ScriptValue negate_value(const ScriptValue& v);

}  // namespace moxu::script_engine
