#include "automation/script_engine/evaluator.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/log.h"

namespace moxu::script_engine {

namespace {

std::atomic<uint64_t> g_next_table_id{1};
uint64_t next_id() { return g_next_table_id.fetch_add(1, std::memory_order_relaxed); }

using VK = ScriptValue::Kind;
using EK = ScriptExpr::Kind;

double to_double(const ScriptValue& v) {
    return v.kind() == VK::Int ? double(v.int_value()) : v.float_value();
}

int64_t saturating_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

// Two's complement wrap-around, done in unsigned arithmetic where overflow is defined.
int64_t wrapping_sub(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
int64_t wrapping_mul(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }
int64_t wrapping_neg(int64_t a) { return int64_t(0 - uint64_t(a)); }

// For a divisor other than zero. The one quotient without a 64-bit value wraps to itself.
int64_t int_quotient(int64_t x, int64_t y) {
    if (x == std::numeric_limits<int64_t>::min() && y == -1) return x;
    return x / y;
}

int order_of(int64_t x, int64_t y) { return x < y ? -1 : x > y ? 1 : 0; }
int order_of(double x, double y) { return x < y ? -1 : x > y ? 1 : 0; }  // NaN: neither, so equal

// Adds the display text of `v` to a text, within the size limit; an integer's digits are written
// straight into the text.
void append_display(std::string& out, const ScriptValue& v) {
    if (v.kind() == VK::Str) {
        check_text_size(out.size() + v.str_value().size());
        out += v.str_value();
    } else if (v.kind() == VK::Int) {
        const fmt::format_int digits(v.int_value());
        check_text_size(out.size() + digits.size());
        out.append(digits.data(), digits.size());
    } else {
        const std::string text = v.to_display_string();
        check_text_size(out.size() + text.size());
        out += text;
    }
}

// A number as the arithmetic fast path carries it: two words, with no text or array to build,
// copy or free, so it travels in registers.
struct Number {
    enum class Kind : uint8_t { None, Int, Float };
    Kind kind = Kind::None;
    union {
        int64_t i = 0;
        double f;
    };

    static Number of_int(int64_t v) { Number n; n.kind = Kind::Int; n.i = v; return n; }
    static Number of_float(double v) { Number n; n.kind = Kind::Float; n.f = v; return n; }
    bool none() const { return kind == Kind::None; }
    bool is_int() const { return kind == Kind::Int; }
    double as_double() const { return kind == Kind::Int ? double(i) : f; }
    ScriptValue value() const { return is_int() ? ScriptValue::integer(i) : ScriptValue::floating(f); }
};

bool is_comparison(EK k) { return k >= EK::Eq && k <= EK::Ge; }

class Evaluator {
public:
    Evaluator(ScriptVariables& vars, const BuiltinTable& builtins, const std::atomic<bool>* cancel = nullptr)
        : vars_(vars), builtins_(builtins), cancel_(cancel) {}

    ExecFlow run(const std::vector<ScriptStmt>& stmts) {
        if (!enter()) return ExecFlow::Normal;
        ExecFlow flow = ExecFlow::Normal;
        for (const auto& s : stmts) {
            flow = run_one(s);
            if (flow != ExecFlow::Normal) break;
        }
        --depth_;
        return flow;
    }

    ScriptValue eval(const ScriptExpr& e) {
        const Number n = number_if_arithmetic(e);
        return n.none() ? eval_general(e) : n.value();
    }

private:
    // The value goes straight to the caller's place; the depth is given back on the way out.
    struct Leave {
        int& depth;
        ~Leave() { --depth; }
    };

    static constexpr int kDepthLimit = 2 * kMaxNestingDepth + 2;

    ScriptValue eval_general(const ScriptExpr& e) {
        if (!enter()) return {};
        Leave leave{depth_};
        return eval_inner(e);
    }

    // Whether eval(e), called now, would reach every node of e without being cut off.
    bool fits(const ScriptExpr& e) const { return depth_ + e.height <= kDepthLimit; }

    // Operators over numbers only, worked out on plain numbers; None for any other expression
    // (a lone variable or literal is as quick to read the general way).
    Number number_if_arithmetic(const ScriptExpr& e) {
        if (!e.arithmetic || e.height == 1 || !fits(e)) return {};
        return number(e);
    }

    // An arithmetic tree on plain numbers, by the same rules as the operator tables below. None
    // when an operand is not a number, or for an integer division by zero, whose warning the
    // general path gives when it evaluates the tree again; with nothing but variables and
    // literals in the tree, that second evaluation sees what the first did. Most operands are
    // variables or literals: those are read here, without a call of their own.
    Number number(const ScriptExpr& e) {
        if (e.kind == EK::Var) {
            const ScriptValue& v = slot_for(e.text, e.cache_owner, e.cache_slot);
            if (v.kind() == VK::Int) return Number::of_int(v.int_value());
            if (v.kind() == VK::Float) return Number::of_float(v.float_value());
            return {};
        }
        if (e.kind == EK::Int) return Number::of_int(e.int_value);
        return number_of_node(e);
    }

    Number number_of_node(const ScriptExpr& e) {
        switch (e.kind) {
            case EK::Int:
            case EK::Var: return number(e);
            case EK::Float: return Number::of_float(e.float_value);
            case EK::Neg: {
                const Number n = number(e.items[0]);
                if (n.none()) return n;
                return n.is_int() ? Number::of_int(wrapping_neg(n.i)) : Number::of_float(-n.f);
            }
            case EK::Div: {
                const Number b = number(e.items[1]);  // the right operand first, as in the general path
                if (b.none()) return b;
                const Number a = number(e.items[0]);
                if (a.none()) return a;
                if (a.is_int() && b.is_int()) return b.i == 0 ? Number{} : Number::of_int(int_quotient(a.i, b.i));
                return Number::of_float(a.as_double() / b.as_double());
            }
            case EK::Add:
            case EK::Sub:
            case EK::Mul: {
                const Number a = number(e.items[0]);
                if (a.none()) return a;
                const Number b = number(e.items[1]);
                if (b.none()) return b;
                if (a.is_int() && b.is_int()) {
                    if (e.kind == EK::Add) return Number::of_int(saturating_add(a.i, b.i));
                    if (e.kind == EK::Sub) return Number::of_int(wrapping_sub(a.i, b.i));
                    return Number::of_int(wrapping_mul(a.i, b.i));
                }
                const double x = a.as_double(), y = b.as_double();
                return Number::of_float(e.kind == EK::Add ? x + y : e.kind == EK::Sub ? x - y : x * y);
            }
            default: return {};
        }
    }

    // A comparison of two arithmetic operands, done on plain numbers when both are numbers; for
    // the depth at which eval(e) would evaluate the operands.
    std::optional<bool> compare_numbers(const ScriptExpr& e) {
        const ScriptExpr& l = e.items[0];
        const ScriptExpr& r = e.items[1];
        if (!l.arithmetic || !r.arithmetic || !fits(l) || !fits(r)) return std::nullopt;
        const Number a = number(l);
        if (a.none()) return std::nullopt;
        const Number b = number(r);
        if (b.none()) return std::nullopt;
        if (e.kind == EK::Eq || e.kind == EK::Ne) {
            const bool equal = a.is_int() && b.is_int() ? a.i == b.i : a.as_double() == b.as_double();
            return equal == (e.kind == EK::Eq);
        }
        const int order = a.is_int() && b.is_int() ? order_of(a.i, b.i) : order_of(a.as_double(), b.as_double());
        switch (e.kind) {
            case EK::Lt: return order < 0;
            case EK::Gt: return order > 0;
            case EK::Le: return order <= 0;
            default: return order >= 0;
        }
    }

    // The truth of a condition, without building a Bool for a comparison of numbers.
    bool condition(const ScriptExpr& e) {
        if (is_comparison(e.kind) && depth_ < kDepthLimit) {
            ++depth_;  // the operands are one level down, as under eval(e)
            const std::optional<bool> result = compare_numbers(e);
            --depth_;
            if (result) return *result;
        }
        return eval(e).is_truthy();
    }

    // `x = x + y` with a text in x: y's text is added where x is stored instead of to a copy of x.
    // Expressions never assign, so evaluating y leaves x as it was.
    bool append_in_place(const ScriptStmt& s, ScriptValue& target) {
        const ScriptExpr& e = s.expr;
        if (e.kind != EK::Add || e.items[0].kind != EK::Var || target.kind() != VK::Str || !fits(e)) return false;
        if (&slot_for(e.items[0].text, e.items[0].cache_owner, e.items[0].cache_slot) != &target) return false;
        ++depth_;
        ScriptValue tmp;
        const ScriptValue& right = operand(e.items[1], tmp);
        --depth_;
        append_display(target.str_value(), right);
        return true;
    }

    // Statement nesting and expression height are each limited by the parser, so parsed
    // programs never reach this; trees built by other means are cut off here.
    bool enter() {
        if (depth_ >= kDepthLimit) {
            if (!warned_) LOG_WARN("⚠️ Script nested deeper than {} levels; the deeper part was skipped", kMaxNestingDepth);
            warned_ = true;
            return false;
        }
        ++depth_;
        return true;
    }

    ScriptValue& slot_for(const std::string& name, uint64_t& owner, ScriptValue*& slot) {
        if (owner != vars_.id()) {
            slot = vars_.slot(name);
            owner = vars_.id();
        }
        return *slot;
    }

    ExecFlow run_one(const ScriptStmt& s) {
        switch (s.kind) {
            case ScriptStmt::Kind::Let:
            case ScriptStmt::Kind::Assign: {
                ScriptValue& target = slot_for(s.name, s.cache_owner, s.cache_slot);
                if (append_in_place(s, target)) return ExecFlow::Normal;
                const Number n = number_if_arithmetic(s.expr);
                if (n.none()) target = eval_general(s.expr);
                else target = n.value();
                return ExecFlow::Normal;
            }
            case ScriptStmt::Kind::AddAssign: {
                ScriptValue right = eval(s.expr);
                ScriptValue& current = slot_for(s.name, s.cache_owner, s.cache_slot);
                if (current.kind() == VK::Str) append_display(current.str_value(), right);  // no copy of the text
                else current = add_assign_values(std::move(current), right);
                return ExecFlow::Normal;
            }
            case ScriptStmt::Kind::Expr:
                eval(s.expr);
                return ExecFlow::Normal;
            case ScriptStmt::Kind::For: {
                ScriptValue list = eval(s.expr);
                if (list.kind() != VK::Array) return ExecFlow::Normal;
                ScriptValue& loop_variable = slot_for(s.name, s.cache_owner, s.cache_slot);
                for (const ScriptValue& item : list.array_items()) {
                    if (run_cancelled(cancel_)) throw ScriptCancelled();
                    loop_variable = item;
                    if (run(s.body) == ExecFlow::Break) break;
                }
                return ExecFlow::Normal;
            }
            case ScriptStmt::Kind::If:
                return condition(s.expr) ? run(s.body) : run(s.else_body);
            case ScriptStmt::Kind::Continue: return ExecFlow::Continue;
            case ScriptStmt::Kind::Break: return ExecFlow::Break;
        }
        return ExecFlow::Normal;
    }

    // A variable operand is read where it is stored instead of copied. Expressions never assign,
    // and the variable storage keeps its place when new names are added, so the reference holds
    // while the other operand is evaluated.
    const ScriptValue& operand(const ScriptExpr& e, ScriptValue& tmp) {
        if (e.kind == EK::Var) return slot_for(e.text, e.cache_owner, e.cache_slot);
        tmp = eval(e);
        return tmp;
    }

    ScriptValue call(const ScriptExpr& e) {
        // Most calls take a few arguments: those live on the stack, not in a new vector.
        constexpr size_t kInline = 4;
        std::array<ScriptValue, kInline> inline_args;
        std::vector<ScriptValue> many_args;
        const size_t n = e.items.size();
        if (n > kInline) many_args.resize(n);
        ScriptValue* args = n > kInline ? many_args.data() : inline_args.data();
        for (size_t i = 0; i < n; ++i) args[i] = eval(e.items[i]);
        if (e.cache_owner != builtins_.id()) {
            e.cache_builtin = builtins_.find(e.text);
            e.cache_owner = builtins_.id();
        }
        if (!e.cache_builtin) {
            LOG_WARN("⚠️ Unknown function: `{}`", e.text);
            return {};
        }
        return (*e.cache_builtin->function)(ScriptArgs(args, n));
    }

    static bool is_constant(const ScriptExpr& e) {
        switch (e.kind) {
            case EK::Int:
            case EK::Float:
            case EK::Str: return true;
            case EK::Neg: return e.items[0].kind == EK::Int || e.items[0].kind == EK::Float;
            case EK::Array:
                return std::all_of(e.items.begin(), e.items.end(), [](const ScriptExpr& i) { return is_constant(i); });
            default: return false;
        }
    }

    ScriptValue eval_inner(const ScriptExpr& e) {
        switch (e.kind) {
            case EK::Int: return ScriptValue::integer(e.int_value);
            case EK::Float: return ScriptValue::floating(e.float_value);
            case EK::Str: return ScriptValue::str(e.text);
            case EK::Var: return slot_for(e.text, e.cache_owner, e.cache_slot);
            case EK::Array: {
                if (e.cache_array) return ScriptValue::shared_array(e.cache_array);
                std::vector<ScriptValue> items;
                items.reserve(e.items.size());
                for (const auto& i : e.items) items.push_back(eval(i));
                ScriptValue v = ScriptValue::array(std::move(items));
                if (v.is_null() && !warned_) {
                    LOG_WARN("⚠️ Script nested deeper than {} levels; the deeper part was skipped", kMaxNestingDepth);
                    warned_ = true;
                }
                if (v.kind() == VK::Array && is_constant(e)) e.cache_array = v.array_shared();
                return v;
            }
            case EK::Call: return call(e);
            case EK::Not: return ScriptValue::boolean(!eval(e.items[0]).is_truthy());
            case EK::Neg: return negate_value(eval(e.items[0]));
            case EK::And: {
                if (!eval(e.items[0]).is_truthy()) return ScriptValue::boolean(false);
                return ScriptValue::boolean(eval(e.items[1]).is_truthy());
            }
            case EK::Or: {
                if (eval(e.items[0]).is_truthy()) return ScriptValue::boolean(true);
                return ScriptValue::boolean(eval(e.items[1]).is_truthy());
            }
            case EK::Div: {
                // The right operand is evaluated first.
                ScriptValue right_tmp, left_tmp;
                const ScriptValue& right = operand(e.items[1], right_tmp);
                const ScriptValue& left = operand(e.items[0], left_tmp);
                return div_values(left, right);
            }
            default: break;
        }
        if (is_comparison(e.kind)) {
            if (const std::optional<bool> result = compare_numbers(e)) return ScriptValue::boolean(*result);
        }
        ScriptValue left_tmp, right_tmp;
        const ScriptValue& left = operand(e.items[0], left_tmp);
        const ScriptValue& right = operand(e.items[1], right_tmp);
        switch (e.kind) {
            case EK::Add:
                // A text just made, as in a chain "a" + b + c, grows in place instead of being copied.
                if (&left == &left_tmp && left_tmp.kind() == VK::Str) {
                    append_display(left_tmp.str_value(), right);
                    return left_tmp;
                }
                return add_values(left, right);
            case EK::Sub: return sub_values(left, right);
            case EK::Mul: return mul_values(left, right);
            case EK::Eq: return ScriptValue::boolean(values_equal(left, right));
            case EK::Ne: return ScriptValue::boolean(!values_equal(left, right));
            case EK::Lt: return ScriptValue::boolean(compare_values(left, right) < 0);
            case EK::Gt: return ScriptValue::boolean(compare_values(left, right) > 0);
            case EK::Le: return ScriptValue::boolean(compare_values(left, right) <= 0);
            case EK::Ge: return ScriptValue::boolean(compare_values(left, right) >= 0);
            default: return {};
        }
    }

    ScriptVariables& vars_;
    const BuiltinTable& builtins_;
    const std::atomic<bool>* cancel_;
    int depth_ = 0;
    bool warned_ = false;
};

}  // namespace

ScriptValue ScriptValue::array(std::vector<ScriptValue> items) {
    if (items.size() > kMaxArrayItems)
        throw ScriptLimitExceeded(fmt::format("an array of more than {} items", kMaxArrayItems));
    int depth = 0;
    for (const auto& i : items) depth = std::max(depth, i.array_depth());
    if (depth + 1 > kMaxNestingDepth) return {};
    auto a = std::make_shared<ScriptArray>();
    a->items = std::move(items);
    a->depth = depth + 1;
    ScriptValue v;
    v.kind_ = Kind::Array;
    new (&v.array_) std::shared_ptr<const ScriptArray>(std::move(a));
    return v;
}

void ScriptValue::destroy_payload() {
    switch (kind_) {
        case Kind::Str: str_.~basic_string(); break;
        case Kind::Array: array_.~shared_ptr(); break;
        case Kind::Image: image_.~shared_ptr(); break;
        default: break;
    }
}

void ScriptValue::copy_payload(const ScriptValue& o) {
    switch (kind_) {
        case Kind::Str: new (&str_) std::string(o.str_); break;
        case Kind::Array: new (&array_) std::shared_ptr<const ScriptArray>(o.array_); break;
        case Kind::Image: new (&image_) std::shared_ptr<const ScriptImage>(o.image_); break;
        default: int_ = o.int_; break;
    }
}

void ScriptValue::move_payload(ScriptValue&& o) noexcept {
    switch (kind_) {
        case Kind::Str: new (&str_) std::string(std::move(o.str_)); break;
        case Kind::Array: new (&array_) std::shared_ptr<const ScriptArray>(std::move(o.array_)); break;
        case Kind::Image: new (&image_) std::shared_ptr<const ScriptImage>(std::move(o.image_)); break;
        default: int_ = o.int_; break;
    }
}

ScriptValue ScriptValue::shared_array(std::shared_ptr<const ScriptArray> shared) {
    ScriptValue v;
    v.kind_ = Kind::Array;
    new (&v.array_) std::shared_ptr<const ScriptArray>(std::move(shared));
    return v;
}

ScriptValue ScriptValue::image(ScriptImage img) {
    ScriptValue v;
    v.kind_ = Kind::Image;
    new (&v.image_) std::shared_ptr<const ScriptImage>(std::make_shared<const ScriptImage>(std::move(img)));
    return v;
}

std::string display_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{:.6f}", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

std::string ScriptValue::to_display_string() const {
    switch (kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return bool_value() ? "true" : "false";
        case Kind::Int: return fmt::format("{}", int_value());
        case Kind::Float: return display_float(float_value());
        case Kind::Str: return str_value();
        case Kind::Array: return fmt::format("[{} items]", array_items().size());
        case Kind::Image: return "<image>";
    }
    return {};
}

bool ScriptValue::is_truthy() const {
    switch (kind()) {
        case Kind::Null: return false;
        case Kind::Bool: return bool_value();
        case Kind::Int: return int_value() != 0;
        case Kind::Float: return float_value() != 0.0;
        case Kind::Str: return !str_value().empty();
        case Kind::Array: return !array_items().empty();
        case Kind::Image: return true;
    }
    return false;
}

std::optional<int64_t> ScriptValue::as_int() const {
    if (kind() == Kind::Int) return int_value();
    if (kind() != Kind::Float) return std::nullopt;
    double v = float_value();
    if (std::isnan(v)) return 0;
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return int64_t(std::trunc(v));
}

std::optional<std::string> ScriptValue::into_str() && {
    if (kind() != Kind::Str) return std::nullopt;
    return std::move(str_);
}

std::optional<std::vector<ScriptValue>> ScriptValue::into_array() && {
    if (kind() != Kind::Array) return std::nullopt;
    return array_items();
}

ScriptVariables::ScriptVariables() : id_(next_id()) {}
ScriptVariables::ScriptVariables(const ScriptVariables& other)
    : index_(other.index_), values_(other.values_), id_(next_id()) {}
ScriptVariables& ScriptVariables::operator=(const ScriptVariables& other) {
    index_ = other.index_;
    values_ = other.values_;
    id_ = next_id();
    return *this;
}

ScriptValue ScriptVariables::get(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? ScriptValue() : values_[it->second];
}

void ScriptVariables::set(const std::string& name, ScriptValue value) { *slot(name) = std::move(value); }

ScriptValue* ScriptVariables::slot(const std::string& name) {
    auto [it, inserted] = index_.try_emplace(name, uint32_t(values_.size()));
    if (inserted) values_.emplace_back();
    return &values_[it->second];
}

BuiltinTable::BuiltinTable() : id_(next_id()) {}

void BuiltinTable::add(std::string name, BuiltinFunction function) {
    entries_[std::move(name)] = BuiltinEntry{std::make_shared<const BuiltinFunction>(std::move(function))};
    id_ = next_id();  // calls remember lookups per table version
}

const BuiltinEntry* BuiltinTable::find(const std::string& name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

namespace {
std::atomic<bool> g_stop_all_runs{false};
}

void stop_all_runs() { g_stop_all_runs.store(true); }

bool run_cancelled(const std::atomic<bool>* cancel) {
    return g_stop_all_runs.load(std::memory_order_relaxed) || (cancel && cancel->load(std::memory_order_relaxed));
}

ExecFlow execute(const std::vector<ScriptStmt>& statements, ScriptVariables& variables, const BuiltinTable& builtins,
                 const std::atomic<bool>* cancel) {
    return Evaluator(variables, builtins, cancel).run(statements);
}

ScriptValue evaluate(const ScriptExpr& expression, ScriptVariables& variables, const BuiltinTable& builtins) {
    return Evaluator(variables, builtins).eval(expression);
}

bool values_equal(const ScriptValue& a, const ScriptValue& b) {
    VK ka = a.kind(), kb = b.kind();
    if (ka == VK::Int && kb == VK::Int) return a.int_value() == b.int_value();
    if (a.is_number() && b.is_number()) return to_double(a) == to_double(b);
    if (ka != kb) return false;
    switch (ka) {
        case VK::Null: return true;
        case VK::Bool: return a.bool_value() == b.bool_value();
        case VK::Str: return a.str_value() == b.str_value();
        default: return false;  // arrays and images are never equal, not even to themselves
    }
}

int compare_values(const ScriptValue& a, const ScriptValue& b) {
    if (a.kind() == VK::Int && b.kind() == VK::Int) return order_of(a.int_value(), b.int_value());
    if (a.is_number() && b.is_number()) return order_of(to_double(a), to_double(b));
    if (a.kind() == VK::Str && b.kind() == VK::Str) {
        int c = a.str_value().compare(b.str_value());  // byte order, as unsigned bytes
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    return 0;
}

void check_text_size(size_t bytes) {
    if (bytes > kMaxTextBytes) throw ScriptLimitExceeded(fmt::format("a text longer than {} bytes", kMaxTextBytes));
}

ScriptValue add_values(const ScriptValue& a, const ScriptValue& b) {
    if (a.kind() == VK::Int && b.kind() == VK::Int) return ScriptValue::integer(saturating_add(a.int_value(), b.int_value()));
    if (a.is_number() && b.is_number()) return ScriptValue::floating(to_double(a) + to_double(b));
    if (a.kind() == VK::Str || b.kind() == VK::Str) {
        std::string s = a.kind() == VK::Str ? a.str_value() : a.to_display_string();
        append_display(s, b);
        return ScriptValue::str(std::move(s));
    }
    return {};
}

ScriptValue sub_values(const ScriptValue& a, const ScriptValue& b) {
    if (a.kind() == VK::Int && b.kind() == VK::Int) return ScriptValue::integer(wrapping_sub(a.int_value(), b.int_value()));
    if (a.is_number() && b.is_number()) return ScriptValue::floating(to_double(a) - to_double(b));
    return {};
}

ScriptValue mul_values(const ScriptValue& a, const ScriptValue& b) {
    if (a.kind() == VK::Int && b.kind() == VK::Int) return ScriptValue::integer(wrapping_mul(a.int_value(), b.int_value()));
    if (a.is_number() && b.is_number()) return ScriptValue::floating(to_double(a) * to_double(b));
    return {};
}

ScriptValue div_values(const ScriptValue& a, const ScriptValue& b) {
    if (a.kind() == VK::Int && b.kind() == VK::Int) {
        int64_t x = a.int_value(), y = b.int_value();
        if (y == 0) {
            LOG_WARN("⚠️ Division by zero");
            return {};
        }
        return ScriptValue::integer(int_quotient(x, y));
    }
    if (a.is_number() && b.is_number()) return ScriptValue::floating(to_double(a) / to_double(b));
    return {};
}

ScriptValue add_assign_values(ScriptValue current, const ScriptValue& right) {
    switch (current.kind()) {
        case VK::Null: return right;
        case VK::Int:
            if (right.kind() == VK::Int) return ScriptValue::integer(saturating_add(current.int_value(), right.int_value()));
            if (right.kind() == VK::Float) return ScriptValue::floating(double(current.int_value()) + right.float_value());
            return current;
        case VK::Float:
            if (right.is_number()) return ScriptValue::floating(current.float_value() + to_double(right));
            return current;
        case VK::Str:
            append_display(current.str_value(), right);
            return current;
        default: return current;
    }
}

ScriptValue negate_value(const ScriptValue& v) {
    if (v.kind() == VK::Int) return ScriptValue::integer(wrapping_neg(v.int_value()));
    if (v.kind() == VK::Float) return ScriptValue::floating(-v.float_value());
    return v;
}

}  // namespace moxu::script_engine
