#pragma once
// The brand's colours and logo, read by the privacy card and the pick tile.
#include <QColor>
#include <QImage>
#include <QSizeF>
#include <mutex>
#include <optional>

class Bundle;

class Brand {
public:
    // Opaque sRGB colours, each component a multiple of 1/255.
    static QColor navy() { return QColor(20, 38, 71); }        // #142647, gradient bottom, padlock
    static QColor navyLight() { return QColor(33, 58, 107); }  // #213A6B, gradient top
    static QColor yellow() { return QColor(255, 203, 43); }    // #FFCB2B, badge, keyhole, frame
    static QColor cream() { return QColor(241, 237, 226); }    // #F1EDE2, body text
    // A brand colour with its alpha replaced (cream at 0.7 and the like).
    static QColor withAlpha(QColor color, double alpha) {
        color.setAlphaF(float(alpha));
        return color;
    }

    // The logo comes from the bundle resource "logo-on-dark" (png).
    explicit Brand(const Bundle& bundle) : m_bundle(bundle) {}
    Brand(const Brand&) = delete;
    Brand& operator=(const Brand&) = delete;

    // The logo image, or none when the resource is missing or cannot be decoded. Read from disk
    // on the first call only; later calls return the same image (absent stays absent).
    const std::optional<QImage>& logo() const;

private:
    const Bundle& m_bundle;
    mutable std::once_flag m_logoOnce;
    mutable std::optional<QImage> m_logo;
};
