// "diag" events for script clients: every received diagnostics message goes
// to each client that has the transport open, unless the event belongs to a
// diagnostics command's register list that this client has not enabled.
#include "btclientserver/btremoteclient.h"
#include "btclientserver/btremoteclientserver.h"
#include "btclientserver/diagscriptevent.h"
#include "hcidefdb/hcidefdb.h"

void BTRemoteClient_t::SendDiagEvent(const char* identifier, const uint8* packet, int32 length,
                                     const TimeStamp_t& time) {
  if (m_closed || length <= 0) return;
  const int32 index = FindRecord(identifier);
  if (index < 0) return;
  const HCIEventInfo_t* event_info = g_diagdef_db.FindEvent(packet[0]);
  const HCICommandInfo_t* governing = event_info != nullptr ? event_info->SubjectToRegistration() : nullptr;
  if (governing != nullptr && m_transports.ItemAt(index)->m_registered_diag_events.IndexOfItem(governing) < 0)
    return;
  BTEventContainer_t* event = new BTEventContainer_t();
  const status_t status = DecodeDiagScriptEvent(packet, length, event);
  QueueEvent(index, event, status, time);
}

void BTRemoteClientServer_t::BroadcastDiagEvent(const char* identifier, const uint8* packet, int32 length,
                                                const TimeStamp_t& time) {
  for (int32 i = 0; i < m_remote_clients.CountItems(); i++)
    m_remote_clients.ItemAt(i)->SendDiagEvent(identifier, packet, length, time);
}
