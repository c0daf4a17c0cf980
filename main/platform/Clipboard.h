#pragma once
// The desktop's clipboard.
#include <QString>

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Replaces whatever the clipboard holds by text, as plain text.
    virtual void setText(const QString& text) = 0;
};
