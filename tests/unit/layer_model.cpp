// The retained layer model: when changes commit, to which root, and in which order layers paint.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "Layer.h"

namespace {

// A root layer whose commits are counted.
struct Tree {
    std::shared_ptr<Layer> root = Layer::make();
    int commits = 0;
    // The handler captures this object's address, so a Tree has to stay where it was built: a copy
    // would share the root while the count still went to the original.
    Tree() {
        root->setCommitHandler([this] { ++commits; });
    }
};

// Delivers the events already posted and returns, which is when changes made outside a transaction
// are committed.
void runEventLoopTurn() { QCoreApplication::processEvents(); }

}  // namespace

TEST(LayerTransactions, NestedTransactionsCommitOnceAtTheOutermostEnd) {
    Tree t;
    auto child = Layer::make();
    {
        LayerTransaction outer;
        t.root->addSublayer(child);
        {
            LayerTransaction inner;
            child->setFrame(QRectF(0, 0, 10, 10));
            t.root->setBackgroundColor(QColor(Qt::black));
        }
        EXPECT_EQ(t.commits, 0) << "an inner transaction must not commit";
        // This change follows the inner end but still lies in the outer transaction, so it has to
        // join the same single commit.
        child->setZPosition(3);
    }
    EXPECT_EQ(t.commits, 1);
    runEventLoopTurn();
    EXPECT_EQ(t.commits, 1) << "nothing is left to commit later";
}

TEST(LayerTransactions, ChangesOutsideATransactionCommitOnTheNextTurnTogether) {
    Tree t;
    t.root->setFrame(QRectF(0, 0, 100, 100));
    t.root->setCornerRadius(4);
    t.root->setMask(std::vector<QRectF>{QRectF(0, 0, 5, 5)});
    EXPECT_EQ(t.commits, 0);
    runEventLoopTurn();
    EXPECT_EQ(t.commits, 1);
    runEventLoopTurn();
    EXPECT_EQ(t.commits, 1);
}

TEST(LayerTransactions, AChangeOfADeepSublayerCommitsItsRoot) {
    Tree t;
    auto middle = Layer::make();
    auto leaf = Layer::make();
    int middleCommits = 0;
    middle->setCommitHandler([&] { ++middleCommits; });  // not a root once attached
    {
        LayerTransaction tx;
        t.root->addSublayer(middle);
        middle->addSublayer(leaf);
    }
    // Drops the commit caused by building the tree. middleCommits is not reset, so its final zero
    // covers the building as well.
    t.commits = 0;
    {
        LayerTransaction tx;
        leaf->setContents(QImage(4, 4, QImage::Format_ARGB32_Premultiplied));
    }
    EXPECT_EQ(t.commits, 1);
    EXPECT_EQ(middleCommits, 0);
}

TEST(LayerTransactions, UnchangedValuesDoNotCommit) {
    Tree t;
    {
        LayerTransaction tx;
        t.root->setFrame(QRectF(1, 2, 3, 4));
        t.root->setZPosition(2);
        t.root->setMask(std::vector<QRectF>{QRectF(0, 0, 1, 1)});
    }
    t.commits = 0;
    {
        LayerTransaction tx;
        t.root->setFrame(QRectF(1, 2, 3, 4));
        t.root->setZPosition(2);
        t.root->setMask(std::vector<QRectF>{QRectF(0, 0, 1, 1)});
        // The layer was never hidden, so this sets the default again and must count as no change,
        // like the repeated values above.
        t.root->setHidden(false);
    }
    EXPECT_EQ(t.commits, 0);
}

TEST(LayerTree, RemoveFromSuperlayerUnlinksAndCommitsTheOldRoot) {
    Tree t;
    auto card = Layer::make();
    {
        LayerTransaction tx;
        t.root->addSublayer(card);
    }
    t.commits = 0;
    {
        LayerTransaction tx;
        card->removeFromSuperlayer();
    }
    EXPECT_EQ(t.commits, 1);
    EXPECT_EQ(card->superlayer(), nullptr);
    EXPECT_TRUE(t.root->sublayers().empty());
    EXPECT_EQ(card->root(), card.get());
    // A detached layer no longer reaches its former root.
    {
        // The card is now its own root and has no handler. If its link upwards had survived, this
        // change would raise the former root's count to 2.
        LayerTransaction tx;
        card->setFrame(QRectF(0, 0, 9, 9));
    }
    EXPECT_EQ(t.commits, 1);
    // Removing again, or a layer without a parent, does nothing.
    card->removeFromSuperlayer();
    // The repeated removal was made outside a transaction, so a commit it wrongly caused would
    // arrive on the next turn, not at once.
    runEventLoopTurn();
    EXPECT_EQ(t.commits, 1);
}

TEST(LayerTree, AddingMovesALayerFromItsFormerParent) {
    Tree a, b;
    auto layer = Layer::make();
    {
        LayerTransaction tx;
        a.root->addSublayer(layer);
    }
    a.commits = 0;
    {
        // One move changes two trees, so both roots have to be noted for commit, the old one
        // before the layer's link to it is lost.
        LayerTransaction tx;
        b.root->addSublayer(layer);
    }
    EXPECT_TRUE(a.root->sublayers().empty());
    ASSERT_EQ(b.root->sublayers().size(), 1u);
    EXPECT_EQ(layer->superlayer(), b.root.get());
    EXPECT_EQ(a.commits, 1) << "the tree that lost a layer must repaint";
    EXPECT_EQ(b.commits, 1);
}

TEST(LayerTree, ALayerGoneBeforeItsCommitIsSkipped) {
    {
        auto orphan = Layer::make();
        orphan->setCommitHandler([] { FAIL() << "a destroyed layer must not commit"; });
        // The change waits for the next turn, but the last reference goes at the end of this
        // block. The waiting commit therefore must not keep the layer alive or use it afterwards.
        orphan->setFrame(QRectF(0, 0, 1, 1));
    }
    runEventLoopTurn();
}

TEST(LayerTree, PaintOrderIsByZPositionThenInsertion) {
    auto root = Layer::make();
    auto a = Layer::make(), b = Layer::make(), c = Layer::make(), d = Layer::make();
    // This stays open to the end of the test, so the checks also show that the tree and its order
    // can be read before a commit.
    LayerTransaction tx;
    a->setZPosition(100);
    c->setZPosition(-1);
    // The positions are a 100, b 0, c -1 and d 0. Sorting gives c, b, d, a, where b stays before d
    // because equal positions keep the order of insertion.
    for (auto& l : {a, b, c, d}) root->addSublayer(l);
    const auto order = root->sublayersInPaintOrder();
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], c);
    EXPECT_EQ(order[1], b);
    EXPECT_EQ(order[2], d);
    EXPECT_EQ(order[3], a);
    // Insertion order itself is kept.
    EXPECT_EQ(root->sublayers()[0], a);
}

TEST(LayerTree, ALayerCannotBeItsOwnSublayer) {
    auto root = Layer::make();
    // Accepting this would make the layer its own parent, and a walk up to the root would never
    // end.
    root->addSublayer(root);
    EXPECT_TRUE(root->sublayers().empty());
    EXPECT_EQ(root->superlayer(), nullptr);
}

int main(int argc, char** argv) {
    // The application object has to exist before the tests run, since deferred commits are
    // delivered through its event loop.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
