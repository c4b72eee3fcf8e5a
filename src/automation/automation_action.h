#pragma once

// One recorded step of the capture editor's automation: what the user did to one image, in
// pixels of that image. A recording is an ordered list of them; the order is the order of replay.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture_area.h"

namespace moxu {

enum class AutomationActionKind : uint32_t {
    CaptureArea = 0,
    ApplyPerspective = 1,
    ApplyCurve = 2,
    ApplyDrawings = 3,
    OcrAndCopy = 4,
    SaveOcrToText = 5,
    CopyToClipboard = 6,
    SaveToFolder = 7,
};

// A tagged value: only the fields of `kind` mean anything (the others stay at their defaults, so
// two equal steps compare equal).
struct AutomationAction {
    AutomationActionKind kind = AutomationActionKind::SaveToFolder;
    CaptureArea area;                   // CaptureArea
    std::array<int32_t, 8> corners{};   // ApplyPerspective: top-left, top-right, bottom-right, bottom-left
    double top = 0.0;                   // ApplyCurve
    double side = 0.0;
    std::optional<std::string> overlay;  // ApplyDrawings: the PNG of the drawing layer

    static AutomationAction capture_area(CaptureArea a) { return {AutomationActionKind::CaptureArea, a}; }
    static AutomationAction apply_perspective(std::array<int32_t, 8> c) {
        AutomationAction s{AutomationActionKind::ApplyPerspective};
        s.corners = c;
        return s;
    }
    static AutomationAction apply_curve(double top, double side) {
        AutomationAction s{AutomationActionKind::ApplyCurve};
        s.top = top;
        s.side = side;
        return s;
    }
    static AutomationAction apply_drawings(std::optional<std::string> overlay = std::nullopt) {
        AutomationAction s{AutomationActionKind::ApplyDrawings};
        s.overlay = std::move(overlay);
        return s;
    }
    static AutomationAction of(AutomationActionKind kind) { return AutomationAction{kind}; }

    bool operator==(const AutomationAction&) const = default;
};

// The step's name in a script's header ("crop", "perspective", ...).
std::string_view step_name(AutomationActionKind kind);

// An output step: one that hands the result somewhere (OCR and copy, copy, save).
bool is_output_step(AutomationActionKind kind);

}  // namespace moxu
