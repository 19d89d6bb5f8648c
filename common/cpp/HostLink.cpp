#include "HostLink.h"

#include "LibkavroGlue.h"
#include "SendMessageToClient.h"

#include <mutex>

namespace {

struct InstalledLink {
    std::mutex mutex; // guards `link`; a leaf lock, held only to copy or replace the pointer, never while sending
    std::shared_ptr<HostLink> link;
};

InstalledLink& installed() {
    static InstalledLink instance;
    return instance;
}

} // namespace

void installHostLink(std::shared_ptr<HostLink> link) {
    std::shared_ptr<HostLink> previous;
    {
        std::lock_guard lock(installed().mutex);
        previous = std::exchange(installed().link, std::move(link));
    }
    // `previous` goes here, outside the lock, unless a sender still holds it.
}

void SendMessageToClient(long id, const char* name, DoDozORTable* table) {
    std::shared_ptr<HostLink> link;
    {
        std::lock_guard lock(installed().mutex);
        link = installed().link;
    }
    if (!link) {
        logger->error("no host link; message {} {} dropped", id, name);
        return;
    }
    link->sendToHost(id, name, table);
}
