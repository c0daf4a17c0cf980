#pragma once
// A shareable pixel surface filled by the capture service and shown by a layer without copying.
// Adapters derive their own kind (an X pixmap from a pool, say); the surface is returned to its
// pool when the last reference goes.
#include <QSize>
#include <memory>

class Surface {
public:
    virtual ~Surface() = default;
    virtual QSize pixelSize() const = 0;
};
using SurfacePtr = std::shared_ptr<const Surface>;
