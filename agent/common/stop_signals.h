// The stop signals of varnel-agent and varnel-relay: SIGTERM, SIGINT and SIGHUP end either in
// order, through its server's stop(); a write to a dead peer is an error, never a signal.
#pragma once

namespace varnel::agent {

// What a stop signal calls: `stop(server)`, which must be async-signal-safe.
struct StopTarget {
    void (*stop)(void* server);
    void* server;
};

// Installs the handlers, before anything is started that a signal should end. A stop signal
// that comes while no server is named is remembered for the next one.
void install_stop_signals();

// Names the server that stop signals stop from now on (null: none), and stops it at once when a
// signal came before. The target must outlive its naming.
void name_stop_target(const StopTarget* target);

// Names `server` for the stop signals while the object lives. Make it after the server, so
// that it goes first.
template <class Server>
class StopOnSignal {
public:
    explicit StopOnSignal(Server& server) : target_{&stop, &server} { name_stop_target(&target_); }
    ~StopOnSignal() { name_stop_target(nullptr); }
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

private:
    static void stop(void* server) { static_cast<Server*>(server)->stop(); }

    StopTarget target_;
};

}  // namespace varnel::agent
