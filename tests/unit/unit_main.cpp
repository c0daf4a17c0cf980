// Test main for the program's logic: a Qt application object (offscreen) for queued calls.
#include <gtest/gtest.h>
#include <QGuiApplication>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
