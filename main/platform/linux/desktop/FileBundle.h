#pragma once
// Info.json and resources: an installed program finds them in share/umbraline of its prefix
// (bin/../share/umbraline, the path from the install's bin folder to its data folder), the build
// tree's program in share/umbraline beside it (build/share/umbraline). UL_SHARE_DIR overrides the
// folder.
#include <QJsonObject>

#include "Bundle.h"

class FileBundle : public Bundle {
public:
    explicit FileBundle(QString shareDir = defaultShareDir());
    static QString defaultShareDir();
    // Where the program in programDir finds its resources in a build tree, and in an install tree.
    static QString buildShareDir(const QString& programDir);
    static QString installedShareDir(const QString& programDir);
    // Whether program (a path) runs from an install tree: its prefix holds the resources and
    // no build tree's share folder stands beside it.
    static bool isInstalledProgram(const QString& program);

    QJsonValue infoValue(const QString& key) const override;
    std::optional<QString> resourcePath(const QString& name, const QString& ext) const override;
    QString shareDir() const { return m_dir; }

private:
    QString m_dir;
    QJsonObject m_info;
};
