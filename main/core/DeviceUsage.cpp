/*
 * Asks the two device layers anew on each call and reduces their lists to names and a yes or no; a
 * missing list or a missing running flag counts as not in use.
 */
#include "DeviceUsage.h"

#include "Devices.h"

DeviceUsage::DeviceUsage(AudioProcesses& audio, CameraDevices& cameras, pid_t ownPID)
    : m_audio(audio), m_cameras(cameras), m_ownPID(ownPID) {}

const QStringList& DeviceUsage::ignoredBundlePrefixes() {
    static const QStringList prefixes{
        QStringLiteral("com.apple.corespeechd"),
        QStringLiteral("com.apple.siri"),
        QStringLiteral("com.apple.assistant"),
        QStringLiteral("com.apple.SpeechRecognitionCore"),
    };
    return prefixes;
}

QStringList DeviceUsage::microphoneUsers() const {
    QStringList result;
    auto processes = m_audio.processes();
    if (!processes) return result;
    for (const AudioProcess& p : *processes) {
        if (!p.isRunningInput.value_or(false)) continue;
        // A process without a number gets -1 and is still listed, as "pid -1" if it has no bundle
        // ID either.
        const int32_t pid = p.pid.value_or(-1);
        if (pid == m_ownPID) continue;
        const QString name = p.bundleID ? *p.bundleID : QStringLiteral("pid %1").arg(pid);
        bool ignored = false;
        for (const QString& prefix : ignoredBundlePrefixes()) {
            // A plain prefix match: "com.apple.siri" also leaves out "com.apple.siri.helper".
            if (name.startsWith(prefix)) {
                ignored = true;
                break;
            }
        }
        if (!ignored) result.append(name);
    }
    return result;
}

bool DeviceUsage::cameraInUse() const {
    auto devices = m_cameras.devices();
    if (!devices) return false;
    for (const CameraDevice& d : *devices) {
        if (d.isRunningSomewhere.value_or(false)) return true;
    }
    return false;
}
