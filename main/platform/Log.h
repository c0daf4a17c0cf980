#pragma once
// The system log: one line per call.
#include <QString>

class Log {
public:
    virtual ~Log() = default;
    virtual void write(const QString& line) = 0;
};
