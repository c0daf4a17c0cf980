#pragma once
// The user's own files: where applications keep their data, and installing a folder there.
#include <QString>
#include <optional>

#include "Error.h"

class UserFiles {
public:
    virtual ~UserFiles() = default;
    // The user's folder for application data; none when the desktop names none.
    virtual std::optional<QString> userDataFolder() const = 0;
    // Creates destination's missing parent folders, then puts a copy of the folder source at
    // destination in place of whatever stood there. On an error, whatever stood at destination
    // is left as it was; the error's message names what failed.
    virtual MaybeError replaceFolder(const QString& source, const QString& destination) = 0;
};
