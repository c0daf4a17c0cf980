#pragma once
// Info.json and resources in share/umbraline next to the binary's prefix (the build tree keeps
// them in build/share/umbraline). UL_SHARE_DIR overrides the folder.
#include <QJsonObject>

#include "Bundle.h"

class FileBundle : public Bundle {
public:
    explicit FileBundle(QString shareDir = defaultShareDir());
    static QString defaultShareDir();

    QJsonValue infoValue(const QString& key) const override;
    std::optional<QString> resourcePath(const QString& name, const QString& ext) const override;
    QString shareDir() const { return m_dir; }

private:
    QString m_dir;
    QJsonObject m_info;
};
