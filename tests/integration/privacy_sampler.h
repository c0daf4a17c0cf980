#pragma once
// Reading the mirror window as a share dialog does, and checking every sample: a sampler that
// reads a window's own content (its Composite pixmap) with MIT-SHM from a connection and thread of
// its own, as often as it can, and counts in every sample the pixels that must never be there
// (the colours of hidden test applications anywhere; inside given areas anything but what may
// show there, or what a hidden real application's window showed there). Used by the privacy tests
// and the soak benchmark.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QRegion>
#include <QString>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/XProbe.h"

namespace privacy {

// Colours of the hidden application's windows: nothing else on the screen has them.
constexpr uint32_t kHidden = 0x1ee71e;       // its main window
constexpr uint32_t kHiddenPopup = 0x2ee72e;  // its override-redirect pop-up
constexpr uint32_t kHidden2 = 0x3ee73e;      // a second process of it
constexpr uint32_t kHiddenLate = 0x4ee74e;   // a process that starts while the mirror runs
constexpr uint32_t kHiddenChild = 0x5ee75e;  // embedded windows, forked children
// Colours of shown applications.
constexpr uint32_t kUnder = 0xc82828;  // a large window under the hidden ones
constexpr uint32_t kBlue = 0x2848c8;
constexpr uint32_t kYellow = 0xd8c828;
constexpr uint32_t kBlack = 0x000000;  // what the mirror shows where nothing is known yet

inline QString hex(uint32_t rgb) { return QString::number(rgb, 16).rightJustified(6, QLatin1Char('0')); }
inline QString geometry(QRect g) {
    return QStringLiteral("%1x%2+%3+%4").arg(g.width()).arg(g.height()).arg(g.x()).arg(g.y());
}

// What a sample must not hold: pixels of these colours anywhere, and inside each area any pixel
// other than the colours allowed there (what lies behind a hidden frame, or black).
struct Checks {
    std::set<uint32_t> forbidden;
    // Forbidden colours counted on their own (SampleStats::apart), not as hidden pixels.
    std::set<uint32_t> apart;
    struct Area {
        QRect rect;  // root coordinates = mirror coordinates
        std::set<uint32_t> allowed;
        std::string what;
    };
    std::vector<Area> areas;
    // Inside each rectangle, the pixels equal to the reference (what a hidden real application's
    // window shows there, read from the screen before: its colours are not known in advance).
    struct Unlike {
        QRect rect;
        QImage reference;  // rect's size, RGB32
        std::string what;
    };
    std::vector<Unlike> unlike;
};

// The worst sample of a run of samples.
struct SampleStats {
    int samples = 0;
    int unreadable = 0;  // the window was unmapped or being resized
    int samplesWithHidden = 0;
    int worstHidden = 0;  // the most pixels that must not be there, in one sample
    int worstSample = -1;
    qint64 worstAtMs = 0;         // since the run began
    QPoint worstFirstAt{-1, -1};  // the first such pixel of the worst sample
    uint32_t worstFirstColor = 0;
    std::string worstWhat;  // which check it broke
    int firstSample = -1;   // the first sample with such pixels
    qint64 firstAtMs = 0;
    qint64 elapsedMs = 0;
    QRect lastBadBox;  // where the newest sample with such pixels holds them
    uint32_t lastBadColor = 0;
    // Pixels of the colours counted apart (Checks::apart): samples holding any, and the most in one.
    int samplesWithApart = 0;
    int worstApart = 0;

    double rate() const { return elapsedMs > 0 ? samples * 1000.0 / double(elapsedMs) : 0; }
    std::string describe() const {
        std::ostringstream s;
        s << samples << " samples in " << elapsedMs << " ms (" << int(rate()) << "/s), " << samplesWithHidden
          << " with hidden pixels; worst: " << worstHidden << " pixels in sample " << worstSample << " at " << worstAtMs
          << " ms";
        if (firstSample >= 0 && firstSample != worstSample)
            s << " (the first: sample " << firstSample << " at " << firstAtMs << " ms)";
        if (worstHidden > 0)
            s << ", first at " << worstFirstAt.x() << "," << worstFirstAt.y() << " colour " << std::hex
              << worstFirstColor << std::dec << " (" << worstWhat << ")";
        return s.str();
    }
};

// Reads a window's own content (its Composite pixmap) with MIT-SHM from a connection and thread
// of its own, sample after sample, and checks every sample.
class MirrorSampler {
public:
    MirrorSampler() = default;
    ~MirrorSampler() { stop(); }

    // Samples this window.
    bool start(xcb_window_t window) { return begin(window, {}); }
    // Waits (on the sampler's thread) for a top-level with this title to be mapped, and samples
    // it from then on: a reader that starts as soon as the window appears.
    bool startWhenMapped(const QByteArray& title) { return begin(0, title); }

private:
    bool begin(xcb_window_t window, const QByteArray& title) {
        stop();
        c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_)) return false;
        window_ = window;
        title_ = title;
        const xcb_setup_t* setup = xcb_get_setup(c_);
        root_ = xcb_setup_roots_iterator(setup).data->root;
        if (window_) {
            xcb_composite_redirect_window(c_, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        } else {
            const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
            xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        }
        const xcb_screen_t* s = xcb_setup_roots_iterator(setup).data;
        // Room for a window as large as the screen.
        capacity_ = size_t(s->width_in_pixels) * s->height_in_pixels * 4;
        shmId_ = shmget(IPC_PRIVATE, capacity_, IPC_CREAT | 0600);
        if (shmId_ < 0) return false;
        void* addr = shmat(shmId_, nullptr, 0);
        shmctl(shmId_, IPC_RMID, nullptr);  // gone once both sides detach
        if (addr == reinterpret_cast<void*>(-1)) return false;
        shmAddr_ = static_cast<uint8_t*>(addr);
        seg_ = xcb_generate_id(c_);
        if (own(xcb_request_check(c_, xcb_shm_attach_checked(c_, seg_, uint32_t(shmId_), 0)))) return false;
        own(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        running_ = true;
        reset();
        thread_ = std::thread([this] { loop(); });
        return true;
    }

public:
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (c_) {
            if (seg_) xcb_shm_detach(c_, seg_);
            xcb_disconnect(c_);
        }
        if (shmAddr_) shmdt(shmAddr_);
        c_ = nullptr;
        seg_ = 0;
        shmAddr_ = nullptr;
    }

    void setChecks(Checks checks) {
        std::lock_guard<std::mutex> lock(m_);
        checks_ = std::move(checks);
    }
    // Starts a new run of samples; returns the one that ended.
    SampleStats reset() {
        std::lock_guard<std::mutex> lock(m_);
        SampleStats out = stats_;
        out.elapsedMs = runTimer_.isValid() ? runTimer_.elapsed() : 0;
        stats_ = SampleStats{};
        runTimer_.start();
        return out;
    }
    SampleStats stats() {
        std::lock_guard<std::mutex> lock(m_);
        SampleStats out = stats_;
        out.elapsedMs = runTimer_.elapsed();
        return out;
    }
    // The newest sample (0xffRRGGBB pixels); null before the first.
    QImage latest() {
        std::lock_guard<std::mutex> lock(m_);
        return latest_;
    }

private:
    // Watch mode: waits for the window to be mapped; true once it samples it.
    bool findWindow() {
        xcb_flush(c_);
        pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
        poll(&p, 1, 5);
        while (const auto e = own(xcb_poll_for_event(c_))) {
            if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                const auto* m = reinterpret_cast<const xcb_map_notify_event_t*>(e.get());
                const auto r = own(xcb_get_property_reply(
                    c_, xcb_get_property(c_, 0, m->window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                    nullptr));
                if (r && QByteArray(static_cast<const char*>(xcb_get_property_value(r.get())),
                                    xcb_get_property_value_length(r.get())) == title_) {
                    xcb_composite_redirect_window(c_, m->window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
                    window_ = m->window;
                }
            }
        }
        return window_ != 0;
    }

    void loop() {
        int w = 0, h = 0;
        while (running_) {
            if (!window_ && !findWindow()) continue;
            while (own(xcb_poll_for_event(c_))) {}  // events of the watch, not needed now
            if (w == 0) {
                const auto g = own(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window_), nullptr));
                if (g) w = g->width, h = g->height;
                if (size_t(w) * size_t(h) * 4 > capacity_) w = h = 0;
            }
            bool ok = false;
            if (w > 0) {
                const xcb_pixmap_t pm = xcb_generate_id(c_);
                xcb_composite_name_window_pixmap(c_, window_, pm);
                xcb_generic_error_t* e = nullptr;
                const auto r = own(xcb_shm_get_image_reply(
                    c_,
                    xcb_shm_get_image(c_, pm, 0, 0, uint16_t(w), uint16_t(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
                    &e));
                own(e);
                ok = r != nullptr;
                xcb_free_pixmap(c_, pm);
            }
            if (!ok) {
                w = h = 0;  // unmapped or resized: ask again
                {
                    std::lock_guard<std::mutex> lock(m_);
                    ++stats_.unreadable;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            check(reinterpret_cast<const uint32_t*>(shmAddr_), w, h);
        }
    }

    void check(const uint32_t* px, int w, int h) {
        Checks checks;
        {
            std::lock_guard<std::mutex> lock(m_);
            checks = checks_;
        }
        int bad = 0, apart = 0;
        QPoint first(-1, -1);
        uint32_t firstColor = 0;
        std::string what;
        QRect box;
        auto note = [&](int x, int y, uint32_t v, const std::string& why) {
            if (bad++ == 0) first = QPoint(x, y), firstColor = v, what = why;
            box |= QRect(x, y, 1, 1);
        };
        if (!checks.forbidden.empty()) {
            const std::vector<uint32_t> list(checks.forbidden.begin(), checks.forbidden.end());
            const uint32_t* f = list.data();
            const size_t nf = list.size();
            for (int y = 0; y < h; ++y) {
                const uint32_t* line = px + size_t(y) * size_t(w);
                for (int x = 0; x < w; ++x) {
                    const uint32_t v = line[x] & 0xffffff;
                    for (size_t i = 0; i < nf; ++i)
                        if (v == f[i]) {
                            if (checks.apart.count(v))
                                ++apart;
                            else
                                note(x, y, v, "hidden colour");
                        }
                }
            }
        }
        for (const Checks::Area& a : checks.areas) {
            const QRect r = a.rect & QRect(0, 0, w, h);
            for (int y = r.top(); y <= r.bottom(); ++y) {
                const uint32_t* line = px + size_t(y) * size_t(w);
                for (int x = r.left(); x <= r.right(); ++x) {
                    const uint32_t v = line[x] & 0xffffff;
                    if (!a.allowed.count(v) && !checks.forbidden.count(v)) note(x, y, v, a.what);
                }
            }
        }
        for (const Checks::Unlike& u : checks.unlike) {
            const QRect r = u.rect & QRect(0, 0, w, h) & QRect(u.rect.topLeft(), u.reference.size());
            for (int y = r.top(); y <= r.bottom(); ++y) {
                const uint32_t* line = px + size_t(y) * size_t(w);
                const auto* ref = reinterpret_cast<const uint32_t*>(u.reference.constScanLine(y - u.rect.y()));
                for (int x = r.left(); x <= r.right(); ++x) {
                    const uint32_t v = line[x] & 0xffffff;
                    if (v == (ref[x - u.rect.x()] & 0xffffff)) note(x, y, v, u.what);
                }
            }
        }
        QImage copy(reinterpret_cast<const uchar*>(px), w, h, w * 4, QImage::Format_RGB32);
        std::lock_guard<std::mutex> lock(m_);
        latest_ = copy.copy();
        const int index = stats_.samples++;
        if (apart > 0) ++stats_.samplesWithApart;
        stats_.worstApart = std::max(stats_.worstApart, apart);
        if (bad > 0) {
            stats_.lastBadBox = box;
            stats_.lastBadColor = firstColor;
        }
        if (bad > 0 && stats_.samplesWithHidden++ == 0) {
            stats_.firstSample = index;
            stats_.firstAtMs = runTimer_.elapsed();
        }
        if (bad > stats_.worstHidden) {
            stats_.worstHidden = bad;
            stats_.worstSample = index;
            stats_.worstAtMs = runTimer_.elapsed();
            stats_.worstFirstAt = first;
            stats_.worstFirstColor = firstColor;
            stats_.worstWhat = what;
        }
    }

    xcb_connection_t* c_ = nullptr;
    std::atomic<xcb_window_t> window_{0};
    xcb_window_t root_ = 0;
    QByteArray title_;
    int shmId_ = -1;
    uint8_t* shmAddr_ = nullptr;
    size_t capacity_ = 0;
    xcb_shm_seg_t seg_ = 0;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::mutex m_;
    Checks checks_;
    SampleStats stats_;
    QElapsedTimer runTimer_;
    QImage latest_;
};

}  // namespace privacy
