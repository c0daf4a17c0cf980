#pragma once
// Processes recording from a microphone, from the PulseAudio protocol (PulseAudio and
// PipeWire's pulse server alike): one entry per client record stream (source output).
//
// A persistent connection with a subscription to sources, source outputs and clients keeps a
// cached copy of those lists; every call first dispatches whatever the server has sent so far
// and waits for the info replies it triggers, so an answer reflects every event sent before the
// call. A lost server is reconnected on the next call. No wait lasts longer than the timeout.
//
// The PID a client gives is its own, which for a sandboxed client is its PID in the sandbox:
// ClientPids finds the process here (once per client). A client it cannot place has no PID; it
// is named by the application ID every process that fits it has (two sandboxes of one
// application), else by the application ID it gives.
#include "ClientPids.h"
#include "platform/AppIdentity.h"
#include "platform/Devices.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>

struct pa_mainloop;
struct pa_context;
struct pa_source_info;
struct pa_source_output_info;
struct pa_client_info;

class PulseAudioProcesses : public AudioProcesses {
public:
    // The server is the one libpulse finds (PULSE_SERVER, client.conf, the user's runtime
    // socket); a server is never spawned.
    explicit PulseAudioProcesses(AppIdentity& identity,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(200),
                                 ClientPids pids = ClientPids());
    ~PulseAudioProcesses() override;
    PulseAudioProcesses(const PulseAudioProcesses&) = delete;
    PulseAudioProcesses& operator=(const PulseAudioProcesses&) = delete;

    // Every client record stream in index order; isRunningInput is true for a stream that is not
    // corked and records from a real input (neither a monitor nor a virtual source fed by one).
    // None when no server answers within the timeout.
    std::optional<std::vector<AudioProcess>> processes() override;

    bool isConnected() const { return state_ == State::Ready; }

private:
    enum class State { Idle, Connecting, Loading, Ready, Failed };
    struct Source {
        std::string name;
        uint32_t monitorOfSink;
        uint32_t ownerModule;
        std::string masterDevice;  // "device.master_device", empty when none
    };
    // What a client says of itself (in its stream's properties or its own).
    struct Claims {
        std::optional<int32_t> pid;
        std::string binary;
        std::optional<int32_t> credentialsPid;  // PipeWire's socket credentials
        std::string appId;                      // application.id, else the portal's app ID
    };
    struct Output {
        uint32_t client;
        uint32_t source;
        uint32_t ownerModule;
        bool corked;
        Claims claims;
    };
    struct Client {
        Claims claims;
    };

    // An info request in flight; its reply callback gets a pointer to it.
    struct Request {
        PulseAudioProcesses* self;
        uint32_t index;                       // PA_INVALID_INDEX for a whole-list request
        bool replacesOutputs = false;         // a fresh list of every record stream
        std::map<uint32_t, Output> listed{};  // what that list has brought so far
    };

    static Claims claimsFrom(const struct pa_proplist* props);
    void connect();
    void teardown();
    void dispatchPending();
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    Request* newRequest(uint32_t index);
    void track(Request* request, struct pa_operation* op);
    void finish(Request* request);
    bool isRealInput(uint32_t sourceIndex, int depth) const;

    static void onState(pa_context* c, void* self);
    static void onEvent(pa_context* c, int type, uint32_t index, void* self);
    static void onSource(pa_context* c, const pa_source_info* info, int eol, void* self);
    static void onOutput(pa_context* c, const pa_source_output_info* info, int eol, void* self);
    static void onClient(pa_context* c, const pa_client_info* info, int eol, void* self);
    static void onSubscribed(pa_context* c, int success, void* self);

    AppIdentity& identity_;
    std::chrono::milliseconds timeout_;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    State state_ = State::Idle;
    std::list<Request> requests_;  // sent and not yet answered
    std::map<uint32_t, Source> sources_;
    std::map<uint32_t, Output> outputs_;
    std::map<uint32_t, Client> clients_;
    ClientPids pids_;
    // (client, PID it gave) -> the processes here that fit it, found once per client.
    std::map<std::pair<uint32_t, int32_t>, std::vector<pid_t>> hostPids_;
};
