#pragma once
// The system log (syslog; journald picks it up).
#include "Log.h"

class SyslogLog : public Log {
public:
    SyslogLog();
    void write(const QString& line) override;
};
