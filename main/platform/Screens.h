#pragma once
// Screens (monitors). Frames are in global screen coordinates: points, origin at the bottom-left
// corner of the primary screen, y growing upward. Display bounds are in global display
// coordinates: origin at the top-left corner of the main display, y growing downward.
#include <QRectF>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

struct Screen {
    QRectF frame;
    QRectF visibleFrame;                   // frame less panels and docks
    double backingScale = 1.0;             // pixels per point
    std::optional<uint32_t> screenNumber;  // the display number; none when the screen has none
    QString name;

    // The screen's display number, 0 when it has none.
    uint32_t displayID() const { return screenNumber.value_or(0); }
    bool operator==(const Screen&) const = default;
};

class Screens {
public:
    virtual ~Screens() = default;
    virtual std::vector<Screen> screens() const = 0;  // the main screen first
    virtual std::optional<Screen> mainScreen() const = 0;
    virtual uint32_t mainDisplayID() const = 0;
    virtual QRectF displayBounds(uint32_t displayID) const = 0;  // zero when unknown
    // Called on the main thread after screens were added, removed or changed.
    virtual void setOnChange(std::function<void()> fn) = 0;
};
