#pragma once
// The application's information list (Info.json) and its resources.
#include <QJsonValue>
#include <QString>
#include <optional>

class Bundle {
public:
    virtual ~Bundle() = default;
    // A key of the information list, Undefined when absent.
    virtual QJsonValue infoValue(const QString& key) const = 0;
    // Path of the resource name.ext (ext may be empty, for folders); none when it does not exist.
    virtual std::optional<QString> resourcePath(const QString& name, const QString& ext) const = 0;
};
