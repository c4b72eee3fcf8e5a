#pragma once

#include <string>
#include <string_view>

#include "automation/script_engine/evaluator.h"
#include "automation/script_engine/runner.h"

namespace moxu::script_engine::test {

inline std::string kind_name(ScriptValue::Kind k) {
    switch (k) {
        case ScriptValue::Kind::Null: return "Null";
        case ScriptValue::Kind::Bool: return "Bool";
        case ScriptValue::Kind::Int: return "Int";
        case ScriptValue::Kind::Float: return "Float";
        case ScriptValue::Kind::Str: return "Str";
        case ScriptValue::Kind::Array: return "Array";
        case ScriptValue::Kind::Image: return "Image";
    }
    return "?";
}

// "Kind:display text", so a table row states both what a value is and how it shows.
inline std::string describe(const ScriptValue& v) { return kind_name(v.kind()) + ":" + v.to_display_string(); }

// Lexes, parses and runs a script with the program's built-ins, as a run does, and hands back
// the variables it left.
inline ScriptVariables run_snippet(std::string_view script) {
    RunContext run;
    BuiltinTable builtins = make_builtin_table(run);
    ScriptVariables vars;
    ScriptParser parser(tokenize(script));
    auto program = parse_program(parser);
    execute(program, vars, builtins);
    return vars;
}

}  // namespace moxu::script_engine::test
