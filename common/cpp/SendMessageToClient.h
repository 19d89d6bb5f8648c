#pragma once

class DoDozORTable;

// Every message of the application core to the host: a reply carries its request's id, a message of the core's
// own the id 0. It goes to the link the program installed (HostLink.h; tests install a recording one). The caller
// keeps `table` (null: no payload) and deletes it when the call returns, so the link writes or copies it before then.
// Called from several threads at once.
void SendMessageToClient(long id, const char* name, DoDozORTable* table);
