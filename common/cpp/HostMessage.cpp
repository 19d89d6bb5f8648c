/*
 * Reads and writes a message body in one fixed order: id, name, payload.
 */
#include "HostMessage.h"

HostMessage HostMessage::read(HostByteReader& stream) {
    HostMessage message;
    message.id = stream.readInt32();
    message.name = DoDozOR::createFromStream(stream);
    // nameText dereferences the name unchecked, so a null element must not get through.
    if (!message.name) {
        throw HostStreamError();
    }
    message.payload = DoDozOR::createFromStream(stream);
    if (!message.payload) {
        throw HostStreamError();
    }
    return message;
}

void HostMessage::write(std::vector<std::byte>& out, std::int32_t id, const DoDozOR& name, const DoDozOR* payload) {
    // The buffer may already hold a frame header; a failed write cuts back to this length,
    // dropping only its own bytes.
    const std::size_t start = out.size();
    try {
        HostByteWriter stream(out);
        stream.writeInt32(id);
        name.writeToStream(stream);
        if (payload) {
            payload->writeToStream(stream);
        } else {
            DoDozORNil().writeToStream(stream);
        }
    } catch (...) {
        out.resize(start);
        throw;
    }
}
