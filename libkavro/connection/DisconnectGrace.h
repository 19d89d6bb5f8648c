#pragma once

#include "connection/Dependencies.h"
#include "connection/PassPause.h"
#include "foundation/OwnedThread.h"

#include <memory>

namespace libkavro {

class USBCameraDelegate;

// The bounded chance a user disconnect on USB gives the camera. Its closing transactions queue on the transport's
// request lock behind whatever is in flight, and the transport waits for a silent camera up to its own retries
// (about 106 s on macOS); only the transport's `disconnect` wakes those waits. So while this object lives, a thread
// watches the disconnect: once `Timing::disconnectGrace` has passed on the timing's clock, it logs at ERROR and
// disconnects the transport, which ends every `sendRequest` waiting now, and fails those after it at once.
//
// Guarantees:
// - The transport is disconnected at most once, and only after the grace has passed; a disconnect whose traffic
//   ends sooner lets go of this object first, and nothing is done.
// - The destructor ends the thread and joins it; it never waits for the grace. The thread blocks only in the
//   transport's `disconnect`, which waits for the request lock once every waiting request has been woken; so the
//   owner must not hold that lock itself when it lets go (the library never takes it).
// - The clock and the pause between looks are the timing's (`now`, `pause`, every `keepAlivePass`); without them
//   the steady clock and a wait the destructor cuts short.
//
// Ownership: a scoped object of the disconnecting thread, which outlives the thread; the thread touches the
// object's shared state and the transport only.
class DisconnectGrace {
public:
    DisconnectGrace(std::shared_ptr<USBCameraDelegate> transport, Timing timing);
    ~DisconnectGrace();

    DisconnectGrace(const DisconnectGrace&) = delete;
    DisconnectGrace& operator=(const DisconnectGrace&) = delete;

private:
    static void _run(PassPause& pause, USBCameraDelegate& transport, const Timing& timing);

    std::shared_ptr<PassPause> _pause = std::make_shared<PassPause>();
    OwnedThread _thread; // declared last: started once the pause exists, joined first
};

} // namespace libkavro
