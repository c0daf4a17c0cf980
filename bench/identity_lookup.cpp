// The cost of naming applications on this machine's own /proc and data folders: building the
// desktop-entry index; a lookup of running applications by ID over every process of this user
// (as "Apps to Hide" names a hidden application), the first one (every process read) and the
// ones after it (answers kept per process); and, as the baseline in the same run, the reading
// that lookup did before programs could name applications (each process's cgroup and
// environment, searched for the ID). Each figure: the median of the runs, in milliseconds.
//
// bench_identity [--runs N] (default 5)
#include "AppIdentityResolver.h"
#include "ProcRunningApplications.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

double ms(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The earlier lookup's reading: every process's cgroup and environment, searched for the ID.
int readLikeBefore(const QByteArray& id) {
    int hits = 0;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (!pid.front().isDigit()) continue;
        for (const char* name : {"cgroup", "environ"}) {
            QFile f(QStringLiteral("/proc/") + pid + u'/' + QLatin1String(name));
            if (f.open(QIODevice::ReadOnly) && f.readAll().contains(id)) ++hits;
        }
    }
    return hits;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    const QString id = QStringLiteral("org.example.NotRunning");
    std::vector<double> index, cold, warm, before;
    size_t processes = 0;
    for (int r = 0; r < runs; ++r) {
        AppIdentityResolver identity;
        index.push_back(ms([&] { identity.resolve(0, QStringLiteral("nothing")); }));
        ProcRunningApplications running(identity);
        cold.push_back(ms([&] { running.find(id); }));
        warm.push_back(ms([&] { running.find(id); }));
        before.push_back(ms([&] { readLikeBefore(id.toUtf8()); }));
    }
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs))
        if (pid.front().isDigit()) ++processes;
    std::printf("processes on the machine: %zu, data dirs: %s\n", processes,
                qPrintable(AppIdentityResolver::defaultDataDirs().join(u':')));
    std::printf("index build (first lookup):            %8.2f ms\n", median(index));
    std::printf("running lookup, first (reads all):     %8.2f ms\n", median(cold));
    std::printf("running lookup, later (answers kept):  %8.2f ms\n", median(warm));
    std::printf("baseline, cgroup+environ of all:       %8.2f ms\n", median(before));
    std::printf("later / baseline: %.2f   first / baseline: %.2f\n", median(warm) / median(before),
                median(cold) / median(before));
    return 0;
}
