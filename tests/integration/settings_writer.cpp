// A second program writing the settings file through the real store, for the store's tests:
// ul_settings_writer PATH PREFIX COUNT writes the keys PREFIX0 ... PREFIX<COUNT-1>, key i holding
// i, one write each, then prints "done" and ends.
#include <QCoreApplication>
#include <cstdio>

#include "JsonFileDefaultsStore.h"
#include "Log.h"

namespace {
class StderrLog : public Log {
public:
    void write(const QString& line) override { std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData()); }
};
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: ul_settings_writer PATH PREFIX COUNT\n");
        return 2;
    }
    StderrLog log;
    {
        JsonFileDefaultsStore store(QString::fromLocal8Bit(argv[1]), log);
        const QString prefix = QString::fromLocal8Bit(argv[2]);
        const int count = QString::fromLocal8Bit(argv[3]).toInt();
        for (int i = 0; i < count; ++i) {
            store.setInteger(prefix + QString::number(i), i);
            QCoreApplication::processEvents();  // a write held back by another writer's lock retries
        }
    }  // the store writes what is still held back before it goes
    std::printf("done\n");
    return 0;
}
