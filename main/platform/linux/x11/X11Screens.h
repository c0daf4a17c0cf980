#pragma once
// Screens from the RandR monitors of our X connection. The main screen is the primary monitor,
// else the first. One point is one pixel (backing scale 1). The list is read at construction and
// again after RandR reports a change of screen, CRTCs or outputs, or the work area changes;
// the change callback runs on the main thread when the list really changed.
#include <xcb/xcb.h>

#include <QObject>
#include <QRect>

#include "Screens.h"

class X11Display;

class X11Screens : public QObject, public Screens {
    Q_OBJECT
public:
    explicit X11Screens(X11Display& x);
    ~X11Screens() override;

    std::vector<Screen> screens() const override;
    std::optional<Screen> mainScreen() const override;
    uint32_t mainDisplayID() const override;
    QRectF displayBounds(uint32_t displayID) const override;
    void setOnChange(std::function<void()> fn) override { m_onChange = std::move(fn); }

    struct Monitor {
        QRect rootRect;  // root coordinates, pixels
        QString name;
        uint32_t displayID = 0;
        bool primary = false;
    };
    // Main monitor first; never empty while connected (the whole root stands in when RandR has
    // no monitors).
    const std::vector<Monitor>& monitors() const { return m_monitors; }
    // The main monitor in root coordinates: the origin of global screen and display coordinates.
    QRect primaryRootRect() const;

    // Reads the monitors again now (also done by itself on change notifications).
    void refresh();

private:
    void scheduleRefresh();
    std::vector<Monitor> readMonitors();
    QRect readWorkArea();
    std::vector<Screen> buildScreens() const;

    X11Display& m_x;
    std::vector<int> m_handlers;
    std::vector<Monitor> m_monitors;
    QRect m_workArea;  // root coordinates; empty when the window manager sets none
    std::vector<Screen> m_screens;
    std::function<void()> m_onChange;
    bool m_refreshScheduled = false;
};
