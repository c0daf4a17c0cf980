#pragma once
// Reads a window of ours through Composite on a thread and connection of its own, the way a share
// dialog does, and sums up what the samples held.
#include <unistd.h>

#include <QImage>
#include <QRect>
#include <QString>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "window_support.h"

// Reads the mirror window's content on a thread and connection of its own, as fast as it can
// (well above 60 samples a second): the window is found by its process and title and redirected
// once it is first viewable; each sample names its pixmap anew, as a capturer does.
class Sampler {
public:
    struct Sample {
        qint64 ms = 0;          // since the sampler started
        bool readable = false;  // the window had a pixmap to read
        int forbidden = 0;      // pixels of the forbidden colour in the area
        int expected = 0;       // pixels of the expected colour
        size_t digest = 0;      // of the whole area: tells pictures apart
    };

    // title: of the window to read, one of this process's.
    Sampler(QString title, QRect area, uint32_t forbidden, uint32_t expected)
        : m_title(std::move(title)), m_area(area), m_forbidden(forbidden), m_expected(expected) {
        m_thread = std::thread([this] { run(); });
    }
    ~Sampler() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::vector<Sample> samples() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_samples;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_samples.size();
    }

private:
    xcb_window_t find(XProbe& o) const {
        for (xcb_window_t w : o.stacking()) {
            const auto pid = o.property32(w, "_NET_WM_PID");
            if (pid.size() == 1 && pid[0] == uint32_t(getpid()) && o.property(w, "_NET_WM_NAME") == m_title.toUtf8())
                return w;
        }
        return 0;
    }

    void run() {
        XProbe o;
        QElapsedTimer t;
        t.start();
        xcb_window_t w = 0;
        while (!m_stop && !w) {
            w = find(o);
            if (!w) QThread::msleep(1);
        }
        while (!m_stop && !o.isViewable(w)) {}
        if (m_stop) return;
        o.redirect(w);
        while (!m_stop) {
            const QImage image = o.windowImage(w, m_area);
            Sample s;
            s.ms = t.elapsed();
            s.readable = !image.isNull();
            if (s.readable) {
                s.forbidden = countColor(image, m_forbidden);
                s.expected = countColor(image, m_expected);
                s.digest = qHashBits(image.constBits(), size_t(image.sizeInBytes()));
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_samples.push_back(s);
        }
    }

    QString m_title;
    QRect m_area;
    uint32_t m_forbidden, m_expected;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<Sample> m_samples;
    std::thread m_thread;
};

struct Summary {
    size_t samples = 0, unreadable = 0, withForbidden = 0, withoutExpected = 0;
    int worst = 0;    // most forbidden pixels in one sample
    int changes = 0;  // samples that differ from the one before
    double seconds = 0;
};

inline Summary summarize(const std::vector<Sampler::Sample>& v, int expectedPixels) {
    Summary s;
    s.samples = v.size();
    for (size_t i = 0; i < v.size(); ++i) {
        s.unreadable += !v[i].readable;
        s.withForbidden += v[i].forbidden > 0;
        s.withoutExpected += v[i].readable && v[i].expected < expectedPixels;
        s.worst = std::max(s.worst, v[i].forbidden);
        if (i > 0 && v[i].readable && v[i - 1].readable && v[i].digest != v[i - 1].digest) ++s.changes;
    }
    if (v.size() > 1) s.seconds = (v.back().ms - v.front().ms) / 1000.0;
    return s;
}
