/*
 * Sends each line to syslog as UTF-8, at notice level.
 */
#include "SyslogLog.h"

#include <syslog.h>

SyslogLog::SyslogLog() { openlog("umbraline", LOG_PID, LOG_USER); }

void SyslogLog::write(const QString& line) { syslog(LOG_NOTICE, "%s", line.toUtf8().constData()); }
