#pragma once
// A small retained layer model: a tree of rectangles with contents (a captured surface or an
// image), a background colour, resize gravity, corner radius, mask rectangles and z-position.
// Coordinates: origin at the bottom-left corner of the superlayer, y growing upward.
// Changes are gathered in a LayerTransaction and shown by the layer tree's host when the
// outermost transaction commits; changes made outside a transaction commit on the next turn
// of the event loop. Main thread only.
#include <QColor>
#include <QImage>
#include <QRectF>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "Surface.h"

// No contents, a captured surface (shown without copying), or an image (card, tile).
using LayerContents = std::variant<std::monostate, SurfacePtr, QImage>;

enum class ContentsGravity {
    resize,        // stretched to fill the bounds, aspect ratio not kept
    resizeAspect,  // scaled to fit inside the bounds, aspect ratio kept
    center,        // unscaled, centred
};

class Layer : public std::enable_shared_from_this<Layer> {
public:
    static std::shared_ptr<Layer> make() { return std::shared_ptr<Layer>(new Layer()); }

    QRectF frame() const { return m_frame; }
    void setFrame(const QRectF& frame);
    QRectF bounds() const { return QRectF(0, 0, m_frame.width(), m_frame.height()); }

    const LayerContents& contents() const { return m_contents; }
    void setContents(LayerContents contents);
    bool hasContents() const { return m_contents.index() != 0; }

    ContentsGravity contentsGravity() const { return m_gravity; }
    void setContentsGravity(ContentsGravity gravity);

    // Contents scale: pixels of image contents per point (cards are made at the screen's scale).
    double contentsScale() const { return m_contentsScale; }
    void setContentsScale(double scale);

    std::optional<QColor> backgroundColor() const { return m_background; }
    void setBackgroundColor(std::optional<QColor> color);

    double cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(double radius);

    // When set, the layer and its sublayers show only inside the union of these rectangles
    // (in this layer's coordinates). An empty list hides everything.
    const std::optional<std::vector<QRectF>>& mask() const { return m_mask; }
    void setMask(std::optional<std::vector<QRectF>> rects);

    double zPosition() const { return m_z; }
    void setZPosition(double z);

    bool isHidden() const { return m_hidden; }
    void setHidden(bool hidden);

    // Sublayers, painted in order of zPosition, then insertion (later on top).
    const std::vector<std::shared_ptr<Layer>>& sublayers() const { return m_sublayers; }
    void addSublayer(const std::shared_ptr<Layer>& layer);
    void removeFromSuperlayer();
    Layer* superlayer() const { return m_superlayer; }
    // Sublayers sorted for painting (stable by zPosition).
    std::vector<std::shared_ptr<Layer>> sublayersInPaintOrder() const;

    // The root of this layer's tree.
    Layer* root();

    // A host shows a root layer's tree; it is told after each commit that touched the tree.
    void setCommitHandler(std::function<void()> handler) { m_commitHandler = std::move(handler); }

private:
    Layer() = default;
    void changed();
    friend class LayerTransaction;

    QRectF m_frame;
    LayerContents m_contents;
    ContentsGravity m_gravity = ContentsGravity::resize;
    double m_contentsScale = 1.0;
    std::optional<QColor> m_background;
    double m_cornerRadius = 0;
    std::optional<std::vector<QRectF>> m_mask;
    double m_z = 0;
    bool m_hidden = false;
    std::vector<std::shared_ptr<Layer>> m_sublayers;
    Layer* m_superlayer = nullptr;
    std::function<void()> m_commitHandler;  // set on roots only
};

// Groups layer changes; the outermost transaction commits them when it ends. Layer changes
// never animate, so there is nothing to disable.
class LayerTransaction {
public:
    LayerTransaction();
    ~LayerTransaction();
    LayerTransaction(const LayerTransaction&) = delete;
    LayerTransaction& operator=(const LayerTransaction&) = delete;

    // Commits now everything changed so far outside any transaction.
    static void flush();

private:
    friend class Layer;
    static void noteChanged(Layer* root);
};
