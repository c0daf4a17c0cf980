#pragma once
// What the mirror benchmarks share: waiting with the event loop running, percentiles, an identity
// that names each window by its class and process, another client's round trips while the mirror
// draws, and test windows (ul_colorwin) that stay open until the benchmark ends.
#include <xcb/xcb.h>

#include <QEventLoop>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "platform/AppIdentity.h"
#include "support/XServer.h"

namespace bench {

inline void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// No application IDs: each window is named by its class and process.
class ClassIdentity : public AppIdentity {
public:
    AppInfo resolveWindow(pid_t pid, const WindowHints& hints) override {
        return {QString(), hints.wmClass + QString::number(pid)};
    }
};

// Another client's round trips (GetInputFocus, one after the other) until stop: how long each
// took, in milliseconds. The mirror grabs the server while it draws a frame; this is what the
// grab costs the other clients.
inline std::vector<double> roundTrips(const QString& displayName, std::atomic<bool>& stop) {
    std::vector<double> out;
    xcb_connection_t* c = xcb_connect(displayName.toLocal8Bit().constData(), nullptr);
    using Clock = std::chrono::steady_clock;
    while (!stop) {
        const auto t0 = Clock::now();
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    xcb_disconnect(c);
    return out;
}

// Test windows kept open until this goes; a window that does not start ends the benchmark.
class Windows {
public:
    ChildProcess* launch(const QStringList& args) {
        auto p = std::make_unique<ChildProcess>();
        if (!p->start(colorwinPath(), args) || !p->waitFor(QStringLiteral("ready"))) {
            fprintf(stderr, "ul_colorwin did not start\n");
            exit(1);
        }
        m_windows.push_back(std::move(p));
        return m_windows.back().get();
    }

private:
    std::vector<std::unique_ptr<ChildProcess>> m_windows;
};

}  // namespace bench
