#pragma once
// The desktop's clipboard (the one Ctrl+V pastes from) through Qt. The running program owns what
// it put there and serves it to other programs until something else replaces it.
#include "Clipboard.h"

class QtClipboard : public Clipboard {
public:
    // Needs a QGuiApplication.
    void setText(const QString& text) override;
};
