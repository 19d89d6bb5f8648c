#pragma once

#include <memory>

class DoDozORTable;

// A program's link to its host: the one place SendMessageToClient delivers to. Each program installs its link at
// start-up and removes it before the link goes; tests install a recording one.
//
// Guarantees: SendMessageToClient hands each message to the link installed when it is called, which stays alive
// until that call returns even when another is installed meanwhile. Without a link the message is logged and
// dropped.
class HostLink {
public:
    virtual ~HostLink() = default;

    // One message to the host, from any thread; `table` may be null and belongs to the caller, so the link writes or
    // copies it before returning.
    virtual void sendToHost(long id, const char* name, DoDozORTable* table) = 0;
};

// Installs `link` in place of the one before (null: none).
void installHostLink(std::shared_ptr<HostLink> link);
