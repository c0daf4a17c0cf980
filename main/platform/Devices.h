#pragma once
// Raw device state: processes recording from an audio input, and camera devices in use.
// Filtering (own process, ignored identifiers, naming) is done by DeviceUsage.
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

struct AudioProcess {
    std::optional<bool> isRunningInput;  // none: the flag could not be read
    std::optional<int32_t> pid;          // none: the process number could not be read
    std::optional<QString> bundleID;     // none: no application ID known
};

class AudioProcesses {
public:
    virtual ~AudioProcesses() = default;
    // The audio system's process objects in its order; none when the query failed.
    virtual std::optional<std::vector<AudioProcess>> processes() = 0;
};

struct CameraDevice {
    std::optional<bool> isRunningSomewhere;  // none: could not be read
};

class CameraDevices {
public:
    virtual ~CameraDevices() = default;
    // Camera devices in the system's order; none when the query failed.
    virtual std::optional<std::vector<CameraDevice>> devices() = 0;
};
