/*
 * Answers which client streams are recording by keeping local maps of the server's sources, record
 * streams and clients, all filled by libpulse callbacks. processes() drives everything: it runs
 * the main loop itself, connects when needed, waits for outstanding replies, fetches the record
 * streams anew and builds the result from the maps. Each question to the server is a Request in
 * requests_, and its callback must end in finish(), since waitUntil() waits for that list to
 * empty. State moves from Connecting through Loading to Ready, and a failure at any point makes
 * processes() tear the connection down.
 */
#include "PulseAudioProcesses.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// Bounds the recursion of isRealInput(), so sources that feed each other in a circle still give an
// answer.
constexpr int kMaxSourceChain = 8;
// Bounds one drain, so a server that keeps sending events cannot hold dispatchPending() in its
// loop for ever.
constexpr int kMaxDispatchPerDrain = 100000;

std::optional<int32_t> pidFrom(const pa_proplist* props, const char* key = PA_PROP_APPLICATION_PROCESS_ID) {
    const char* v = props ? pa_proplist_gets(props, key) : nullptr;
    if (!v || !*v) return std::nullopt;
    // strtol() reports overflow through errno but leaves it alone on success, so an old value must
    // be cleared first.
    errno = 0;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    // The whole text must be a number: "4242" gives 4242, while "4242x", "0" and "-5" give none.
    if (errno != 0 || *end != '\0' || n <= 0 || n > INT32_MAX) return std::nullopt;
    return int32_t(n);
}

std::string textFrom(const pa_proplist* props, const char* key) {
    const char* v = props ? pa_proplist_gets(props, key) : nullptr;
    return v ? std::string(v) : std::string();
}

}  // namespace

// Used for streams and clients alike, so processes() can fall back field by field from a stream's
// claims to those of its client.
PulseAudioProcesses::Claims PulseAudioProcesses::claimsFrom(const pa_proplist* props) {
    Claims c;
    c.pid = pidFrom(props);
    c.binary = textFrom(props, PA_PROP_APPLICATION_PROCESS_BINARY);
    c.credentialsPid = pidFrom(props, "pipewire.sec.pid");
    c.appId = textFrom(props, PA_PROP_APPLICATION_ID);
    if (c.appId.empty()) c.appId = textFrom(props, "pipewire.access.portal.app_id");
    return c;
}

PulseAudioProcesses::PulseAudioProcesses(AppIdentity& identity, std::chrono::milliseconds timeout, ClientPids pids)
    : identity_(identity), timeout_(timeout), loop_(pa_mainloop_new()), pids_(std::move(pids)) {}

// The context uses the loop's API, so it has to be released before the loop is freed.
PulseAudioProcesses::~PulseAudioProcesses() {
    teardown();
    if (loop_) pa_mainloop_free(loop_);
}

// Safe to call with no context, and leaves the object ready for connect(). hostPids_ is not
// touched here; processes() prunes it against clients_.
void PulseAudioProcesses::teardown() {
    if (context_) {
        // The callbacks are detached before disconnecting, as the disconnect itself changes the
        // context's state and would otherwise call onState() in the middle of the teardown.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    // Operations of a disconnected context are cancelled without calling back.
    requests_.clear();
    // The indexes belong to the connection just closed, so the maps must not outlive it; the next
    // connection lists everything again.
    sources_.clear();
    outputs_.clear();
    clients_.clear();
    state_ = State::Idle;
}

// Only starts the connection. The rest happens in onState() once waitUntil() runs the loop.
void PulseAudioProcesses::connect() {
    teardown();
    if (!loop_) return;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Umbraline");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "umbraline");
    context_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), "Umbraline", props);
    pa_proplist_free(props);
    if (!context_) {
        state_ = State::Failed;
        return;
    }
    pa_context_set_state_callback(context_, &PulseAudioProcesses::onState, this);
    // Set before the connect call, so that a state reported by onState() from within that call is
    // not overwritten.
    state_ = State::Connecting;
    // Watching must never start an audio server, hence no autospawn.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) state_ = State::Failed;
}

// The returned pointer goes to libpulse as userdata. It stays valid while other requests come and
// go because a std::list does not move its elements.
PulseAudioProcesses::Request* PulseAudioProcesses::newRequest(uint32_t index) {
    requests_.push_back(Request{this, index});
    return &requests_.back();
}

// Takes over the operation returned by libpulse. Dropping our reference does not cancel it, and
// its callback still arrives.
void PulseAudioProcesses::track(Request* request, pa_operation* op) {
    if (op) {
        pa_operation_unref(op);
        return;
    }
    // The request could not be sent: the context is failing.
    finish(request);
    // Must follow finish(), which may have just set Ready if this was the last request in the
    // list.
    state_ = State::Failed;
}

// Frees the request, so callers must not use the pointer afterwards. The last answer while Loading
// makes the state Ready.
void PulseAudioProcesses::finish(Request* request) {
    requests_.remove_if([request](const Request& r) { return &r == request; });
    if (state_ == State::Loading && requests_.empty()) state_ = State::Ready;
}

void PulseAudioProcesses::onState(pa_context* c, void* userdata) {
    auto* self = static_cast<PulseAudioProcesses*>(userdata);
    switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY: {
        // Loading has to be set before the requests go out, as finish() moves to Ready only from
        // Loading. Replies are dispatched by a later turn of the loop, so all four requests are in
        // the list before the first can be finished.
        self->state_ = State::Loading;
        pa_context_set_subscribe_callback(
            c,
            [](pa_context* ctx, pa_subscription_event_type_t t, uint32_t index, void* ud) {
                onEvent(ctx, int(t), index, ud);
            },
            self);
        // Subscribe before listing, so no change between the lists and the events is lost.
        auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                           PA_SUBSCRIPTION_MASK_CLIENT);
        Request* sub = self->newRequest(PA_INVALID_INDEX);
        self->track(sub, pa_context_subscribe(c, mask, &PulseAudioProcesses::onSubscribed, sub));
        Request* r = self->newRequest(PA_INVALID_INDEX);
        self->track(r, pa_context_get_source_info_list(c, &PulseAudioProcesses::onSource, r));
        r = self->newRequest(PA_INVALID_INDEX);
        self->track(r, pa_context_get_client_info_list(c, &PulseAudioProcesses::onClient, r));
        r = self->newRequest(PA_INVALID_INDEX);
        self->track(r, pa_context_get_source_output_info_list(c, &PulseAudioProcesses::onOutput, r));
        break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: self->state_ = State::Failed; break;
    default: break;
    }
}

void PulseAudioProcesses::onSubscribed(pa_context*, int success, void* userdata) {
    auto* request = static_cast<Request*>(userdata);
    // self is copied out first, because finish() destroys the request it is read from.
    PulseAudioProcesses* self = request->self;
    self->finish(request);
    // Comes after finish() so that Failed replaces a Ready set there: without the subscription the
    // maps would go stale.
    if (!success) self->state_ = State::Failed;
}

// A removal is applied at once. A new or changed object is asked for again by its index, and the
// pending request keeps waitUntil() waiting until the map holds the reply.
void PulseAudioProcesses::onEvent(pa_context* c, int type, uint32_t index, void* userdata) {
    auto* self = static_cast<PulseAudioProcesses*>(userdata);
    const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    Request* r = nullptr;
    switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SOURCE:
        if (removed) {
            self->sources_.erase(index);
        } else {
            r = self->newRequest(index);
            self->track(r, pa_context_get_source_info_by_index(c, index, &PulseAudioProcesses::onSource, r));
        }
        break;
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
        if (removed) {
            self->outputs_.erase(index);
        } else {
            r = self->newRequest(index);
            self->track(r, pa_context_get_source_output_info(c, index, &PulseAudioProcesses::onOutput, r));
        }
        break;
    case PA_SUBSCRIPTION_EVENT_CLIENT:
        if (removed) {
            self->clients_.erase(index);
        } else {
            r = self->newRequest(index);
            self->track(r, pa_context_get_client_info(c, index, &PulseAudioProcesses::onClient, r));
        }
        break;
    default: break;
    }
}

// The info callbacks: called once per object, then once with eol set (eol < 0 when the request
// failed, e.g. because the object is already gone).
void PulseAudioProcesses::onSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* request = static_cast<Request*>(userdata);
    PulseAudioProcesses* self = request->self;
    if (info) {
        self->sources_[info->index] = Source{info->name ? info->name : "", info->monitor_of_sink, info->owner_module,
                                             textFrom(info->proplist, "device.master_device")};
        return;
    }
    // A failed question about one index means that object can no longer be described, so its entry
    // goes. A failed list has no index of its own and leaves the map as it is.
    if (eol < 0 && request->index != PA_INVALID_INDEX) self->sources_.erase(request->index);
    self->finish(request);
}

void PulseAudioProcesses::onOutput(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
    auto* request = static_cast<Request*>(userdata);
    PulseAudioProcesses* self = request->self;
    if (info) {
        Output out{info->client, info->source, info->owner_module, info->corked != 0, claimsFrom(info->proplist)};
        (request->replacesOutputs ? request->listed : self->outputs_)[info->index] = std::move(out);
        return;
    }
    // A fresh list replaces the map only when it arrived completely; streams missing from it
    // disappear in the same step. This must precede finish(), which destroys listed along with the
    // request.
    if (request->replacesOutputs && eol >= 0) self->outputs_ = std::move(request->listed);
    if (eol < 0 && request->index != PA_INVALID_INDEX) self->outputs_.erase(request->index);
    self->finish(request);
}

void PulseAudioProcesses::onClient(pa_context*, const pa_client_info* info, int eol, void* userdata) {
    auto* request = static_cast<Request*>(userdata);
    PulseAudioProcesses* self = request->self;
    if (info) {
        self->clients_[info->index] = Client{claimsFrom(info->proplist)};
        return;
    }
    if (eol < 0 && request->index != PA_INVALID_INDEX) self->clients_.erase(request->index);
    self->finish(request);
}

void PulseAudioProcesses::dispatchPending() {
    for (int i = 0; i < kMaxDispatchPerDrain; ++i) {
        // The zero means do not block. The result is the number of sources dispatched, so zero or
        // less means nothing is left or the loop failed.
        if (pa_mainloop_iterate(loop_, 0, nullptr) <= 0) break;
    }
}

// Runs the main loop until the connection is ready and every request is answered, or the
// deadline passes or the connection fails. True when ready with nothing outstanding.
bool PulseAudioProcesses::waitUntil(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    dispatchPending();
    while (state_ != State::Failed && (state_ != State::Ready || !requests_.empty())) {
        auto left = duration_cast<microseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) return false;
        // The timeout is in microseconds: with 200 ms left, poll sleeps for at most 200000. The
        // clamp keeps a long deadline within int.
        if (pa_mainloop_prepare(loop_, int(std::min<int64_t>(left.count(), INT_MAX))) < 0 ||
            pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
            return false;
        dispatchPending();
    }
    return state_ == State::Ready;
}

// Follows a source back to what feeds it. An unknown source or a chain that is too deep counts as
// no real input, and a monitor ends the search with false.
bool PulseAudioProcesses::isRealInput(uint32_t sourceIndex, int depth) const {
    auto it = sources_.find(sourceIndex);
    if (it == sources_.end() || depth > kMaxSourceChain) return false;
    const Source& s = it->second;
    if (s.monitorOfSink != PA_INVALID_INDEX) return false;
    // A virtual source (remap, echo cancel, filters) names its master...
    if (!s.masterDevice.empty()) {
        for (const auto& [index, other] : sources_) {
            if (other.name == s.masterDevice) return isRealInput(index, depth + 1);
        }
    }
    // ...or records from it through a stream of its own module.
    if (s.ownerModule != PA_INVALID_INDEX) {
        // Example: source 5 belongs to module 20, and a clientless stream of module 20 records
        // from source 2. Source 5 is then real exactly if some such feeding source, here 2, is
        // real. A hardware source also has an owner module but no such stream, so fed stays false
        // and it counts as real.
        bool fed = false;
        for (const auto& [index, out] : outputs_) {
            if (out.client != PA_INVALID_INDEX || out.ownerModule != s.ownerModule || out.source == sourceIndex)
                continue;
            fed = true;
            if (isRealInput(out.source, depth + 1)) return true;
        }
        if (fed) return false;
    }
    return true;
}

std::optional<std::vector<AudioProcess>> PulseAudioProcesses::processes() {
    // Both waits below share this one deadline, so connecting and listing together stay within the
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    if (!loop_) return std::nullopt;
    if (context_) {
        dispatchPending();  // notices a server that went away
    }
    if (!context_ || state_ == State::Failed) connect();
    // A mere timeout keeps the context, so the next call carries on with the same connection
    // attempt. Only a failure drops it and its maps.
    if (!waitUntil(deadline)) {
        if (state_ == State::Failed) teardown();
        return std::nullopt;
    }
    // A stream's cork change reaches subscribers a little after the recording client's own
    // request is acknowledged, so the record streams are listed afresh on every call: one round
    // trip on the persistent connection.
    Request* fresh = newRequest(PA_INVALID_INDEX);
    fresh->replacesOutputs = true;
    track(fresh, pa_context_get_source_output_info_list(context_, &PulseAudioProcesses::onOutput, fresh));
    if (!waitUntil(deadline)) {
        if (state_ == State::Failed) teardown();
        return std::nullopt;
    }

    // Places found for clients that are gone are forgotten.
    std::erase_if(hostPids_, [this](const auto& entry) { return !clients_.count(entry.first.first); });

    std::vector<AudioProcess> result;
    for (const auto& [index, out] : outputs_) {
        if (out.client == PA_INVALID_INDEX) continue;  // a module's own stream
        // Declared outside the lambda because the lambda returns a reference to it when the client
        // is unknown.
        const Claims none;
        const Claims& client = [&]() -> const Claims& {
            auto c = clients_.find(out.client);
            return c != clients_.end() ? c->second.claims : none;
        }();
        // The stream's own properties first, then its client's.
        const std::optional<int32_t> pid = out.claims.pid ? out.claims.pid : client.pid;
        AudioProcess p;
        p.isRunningInput = !out.corked && isRealInput(out.source, 0);
        if (pid) {
            // The PID is part of the key because streams of one client may each state their own.
            const auto key = std::make_pair(out.client, *pid);
            auto known = hostPids_.find(key);
            if (known == hostPids_.end()) {
                ClientClaims claims;
                claims.pid = *pid;
                claims.binary = QString::fromStdString(!out.claims.binary.empty() ? out.claims.binary : client.binary);
                claims.credentialsPid = out.claims.credentialsPid ? out.claims.credentialsPid : client.credentialsPid;
                // An empty result is stored too, so a client that fits no process does not cause a
                // new walk through /proc on every call.
                known = hostPids_.emplace(key, pids_.candidates(claims)).first;
            }
            const std::vector<pid_t>& fit = known->second;
            if (fit.size() == 1) p.pid = fit.front();
            // One process, or several that are all the same application: named by its ID.
            QString id;
            // If processes 310 and 522 both resolve to the same ID, the entry gets that ID but no
            // PID. One process without an ID, or with a different one, clears it and leaves the
            // naming to the fallback below.
            for (const pid_t candidate : fit) {
                const QString each = identity_.resolve(candidate).id;
                if (each.isEmpty() || (!id.isEmpty() && each != id)) {
                    id.clear();
                    break;
                }
                id = each;
            }
            if (!id.isEmpty()) p.bundleID = id;
        }
        if (!p.bundleID) {
            const std::string& appId = !out.claims.appId.empty() ? out.claims.appId : client.appId;
            if (!appId.empty()) p.bundleID = QString::fromStdString(appId);
        }
        // Added even when neither a PID nor an ID was found, so a recording by an unidentified
        // client is still reported.
        result.push_back(std::move(p));
    }
    return result;
}
