#pragma once
// Which other programs record from a microphone, and whether some camera runs: the signals by
// which the activation policy recognises a meeting.
#include <sys/types.h>
#include <QStringList>

class AudioProcesses;
class CameraDevices;

class DeviceUsage {
public:
    DeviceUsage(AudioProcesses& audio, CameraDevices& cameras, pid_t ownPID);

    // Names (application ID, else "pid " + process number) of processes recording from an audio
    // input, in the audio system's order; empty on any failure.
    QStringList microphoneUsers() const;
    // Some camera device is running in some process, as the camera layer last found it (it never
    // waits for a look at the system); false on any failure or before the first answer.
    bool cameraInUse() const;

    static const QStringList& ignoredBundlePrefixes();

private:
    AudioProcesses& m_audio;
    CameraDevices& m_cameras;
    pid_t m_ownPID;
};
