#pragma once

class DoDozORTable;

// Every message of the application core to the host: a reply carries its request's id, a message of the core's
// own the id 0. Each program defines it for its host link (tests link a recording one). The caller keeps `table`
// (null: no payload) and deletes it when the call returns, so the definition writes or copies it before then. Called
// from several threads at once.
void SendMessageToClient(long id, const char* name, DoDozORTable* table);
