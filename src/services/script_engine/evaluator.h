#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/rgba_image.h"
#include "services/script_engine/parser.h"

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

// Arrays cannot be changed in place by any script, so copies share one element list; the
// nesting depth is kept so that no value can nest deeper than the language's limit.
struct ScriptArray {
    std::vector<ScriptValue> items;
    int depth = 1;
};

class ScriptValue {
public:
    enum class Kind : uint8_t { Null, Bool, Int, Float, Str, Array, Image };

    ScriptValue() = default;
    static ScriptValue boolean(bool b) { return ScriptValue(Data(std::in_place_index<1>, b)); }
    static ScriptValue integer(int64_t v) { return ScriptValue(Data(std::in_place_index<2>, v)); }
    static ScriptValue floating(double v) { return ScriptValue(Data(std::in_place_index<3>, v)); }
    static ScriptValue str(std::string s) { return ScriptValue(Data(std::in_place_index<4>, std::move(s))); }
    // Null when the elements would nest deeper than kMaxNestingDepth.
    static ScriptValue array(std::vector<ScriptValue> items);
    static ScriptValue image(ScriptImage img) { return ScriptValue(Data(std::in_place_index<6>, std::move(img))); }

    Kind kind() const { return Kind(data_.index()); }
    bool is_null() const { return kind() == Kind::Null; }

    bool bool_value() const { return std::get<1>(data_); }
    int64_t int_value() const { return std::get<2>(data_); }
    double float_value() const { return std::get<3>(data_); }
    const std::string& str_value() const { return std::get<4>(data_); }
    std::string& str_value() { return std::get<4>(data_); }
    const std::vector<ScriptValue>& array_items() const { return std::get<5>(data_)->items; }
    const ScriptImage& image_value() const { return std::get<6>(data_); }

    std::string to_display_string() const;
    bool is_truthy() const;
    // An Int as it is; a Float truncated toward zero and clamped to the 64-bit range, NaN as 0.
    std::optional<int64_t> as_int() const;
    bool is_number() const { return kind() == Kind::Int || kind() == Kind::Float; }
    std::optional<std::string> into_str() &&;
    std::optional<std::vector<ScriptValue>> into_array() &&;

    int array_depth() const { return kind() == Kind::Array ? std::get<5>(data_)->depth : 0; }

private:
    using Data = std::variant<std::monostate, bool, int64_t, double, std::string,
                              std::shared_ptr<const ScriptArray>, ScriptImage>;
    explicit ScriptValue(Data d) : data_(std::move(d)) {}
    Data data_;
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

    // Fast access for the evaluator: a name's slot stays valid for this object's lifetime.
    uint32_t slot(const std::string& name);
    ScriptValue& at(uint32_t slot) { return values_[slot]; }
    uint64_t id() const { return id_; }

private:
    std::unordered_map<std::string, uint32_t> index_;
    std::vector<ScriptValue> values_;
    uint64_t id_;
};

// Receives the argument values of one call, in the order written.
using BuiltinFunction = std::function<ScriptValue(std::vector<ScriptValue>)>;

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

ExecFlow execute(const std::vector<ScriptStmt>& statements, ScriptVariables& variables, const BuiltinTable& builtins);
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
