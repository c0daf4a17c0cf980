#pragma once
// The user's files on an XDG desktop. The data folder is $XDG_DATA_HOME when it holds an absolute
// path, else ~/.local/share. A folder is replaced without a moment in which it is missing or half
// written: the copy is made in a hidden folder next to the destination, written to disk, and then
// swapped in with one rename (an atomic exchange where the file system has one); the old one is
// removed afterwards. A failed copy removes its own partial copy and leaves the destination as it
// was. Files and folders are copied with their permission bits (plus the owner's right to write,
// so that the next replacement can remove them); a file reached through a symbolic link is copied
// as a file; a linked folder or any other kind of file fails the copy.
#include "UserFiles.h"

class XdgUserFiles : public UserFiles {
public:
    std::optional<QString> userDataFolder() const override;
    MaybeError replaceFolder(const QString& source, const QString& destination) override;
};
