/*
 * Loads the logo under std::call_once: concurrent first callers wait for the one load, and an
 * early return counts as done, leaving m_logo empty.
 */
#include "artwork/Brand.h"

#include "platform/Bundle.h"

const std::optional<QImage>& Brand::logo() const {
    std::call_once(m_logoOnce, [this] {
        const std::optional<QString> path =
            m_bundle.resourcePath(QStringLiteral("logo-on-dark"), QStringLiteral("png"));
        if (!path) return;
        QImage image(*path, "PNG");
        if (image.isNull() || image.width() < 1 || image.height() < 1) return;
        m_logo = std::move(image);
    });
    return m_logo;
}
