/*
 * Treats capture as permitted when no reason against it is found; a request merely logs that
 * reason.
 */
#include "X11Permission.h"

#include "X11Connection.h"

bool X11CapturePermission::preflight() const { return !captureUnavailableReason().has_value(); }

void X11CapturePermission::request() {
    const auto reason = captureUnavailableReason();
    if (reason && log_) log_->write(QStringLiteral("Umbraline: screen capture is not available: ") + *reason);
}
